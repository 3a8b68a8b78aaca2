// Scenes and the life cycle of their nodes: slots and versioned handles,
// cloning, deletion, parenting, sibling order and ids.
#include "gui_private.h"

#include <qesdk/particle/particle.h>
#include <qesdk/script/script.h>
#include <qesdk/script/script_instance.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

// Keeps the nodes of a GUI scene in one array whose slots are handed out from a stack of free
// indices, and names each node by a handle that joins slot index and version. Sibling lists for
// roots and children are doubly linked through slot indices, so creation, cloning, moving and
// reparenting all end in the same unlink and link helpers. Deletion releases what a node owns,
// takes down its children, cancels its animations and only then returns the slot. Scene creation
// and deletion wrap this with the Lua references, and with the switch of the current script
// instance around the script's initialize and finalize calls.
extern "C"
{
#include <lauxlib.h>
#include <lua.h>
}

#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace qeGui
{
    // Number of entries added to the context's scene list when it is full.
    static const uint32_t SCENE_GROWTH = 32;
    // Must be stored explicitly in the three reference fields, since a zeroed record would
    // otherwise seem to hold reference 0. It has the same value as LUA_NOREF.
    static const int      NO_REFERENCE = -2;

    // Shared by every scene, so clone ids never repeat within the process.
    static uint32_t g_CloneCounter = 0;

    // Zeroing first leaves the callbacks null, and the code here tests each callback before
    // calling it. m_MaxParticlefxs sizes the m_Particlefxs table, while the similarly named
    // m_MaxParticlefx sizes the array of live particle instances and starts at 0, so the caller
    // has to raise it to reserve room there.
    void InitNewSceneParams(NewSceneParams* params)
    {
        memset(params, 0, sizeof(*params));
        params->m_MaxNodes = 512;
        params->m_MaxAnimations = 128;
        params->m_MaxDynamicTextures = 32;
        params->m_MaxTextures = 32;
        params->m_MaxMaterials = 8;
        params->m_MaxFonts = 4;
        params->m_MaxParticlefxs = 128;
        params->m_MaxParticlefx = 0;
        params->m_MaxLayers = 256;
    }

    // A capacity of 0 leaves the table as constructed, with nothing reserved.
    template <typename T>
    static void SetTableCapacity(qeHashTable<uint64_t, T>& table, uint32_t capacity)
    {
        if (capacity > 0)
            table.SetCapacity(capacity * 2, capacity);
    }

    // Returns 0 when the node or layer count is out of range, or when the allocation fails without
    // Lua. With a Lua state the scene lives in a userdata, and the finished scene's script
    // instance is initialized before the function returns.
    HScene NewScene(HContext context, const NewSceneParams* params)
    {
        // Slot indices are 16 bits and 0xffff marks a free slot.
        if (params->m_MaxNodes == 0 || params->m_MaxNodes > INVALID_INDEX || params->m_MaxLayers == 0 ||
            params->m_MaxLayers > INVALID_INDEX)
        {
            // The upper bound still leaves the marker unused: 65535 nodes give the indices 0 to
            // 65534.
            qeLogError("Invalid scene sizes: %u nodes, %u layers", params->m_MaxNodes, params->m_MaxLayers);
            return 0;
        }
        lua_State* L = context->m_LuaState;
        Scene* scene;
        if (L)
        {
            // lua_newuserdata raises a Lua error when memory runs out instead of returning null,
            // so there is no null test here. It also leaves the block uninitialised, hence the
            // memset that gives both branches the same zeroed start.
            scene = (Scene*)lua_newuserdata(L, sizeof(Scene));
            memset((void*)scene, 0, sizeof(Scene));
            scene = new (scene) Scene();
            scene->m_IsLuaUserData = 1;
        }
        else
        {
            void* memory = calloc(1, sizeof(Scene));
            if (!memory)
                return 0;
            scene = new (memory) Scene();
        }
        // Set before anything is stored in the registry, so the fields read as empty until their
        // references exist.
        scene->m_InstanceReference = NO_REFERENCE;
        scene->m_DataReference = NO_REFERENCE;
        scene->m_ContextTableReference = NO_REFERENCE;
        scene->m_Context = context;
        if (context->m_Scenes.Full())
            context->m_Scenes.OffsetCapacity(SCENE_GROWTH);
        context->m_Scenes.Push(scene);

        if (L)
        {
            // The userdata is on the stack; keep it alive through the registry.
            lua_pushvalue(L, -1);
            scene->m_InstanceReference = qeScript::Ref(L, LUA_REGISTRYINDEX);
            // Each new table is consumed by its Ref call, which leaves the scene userdata on top
            // of the stack for the metatable step at the end.
            lua_newtable(L);
            scene->m_ContextTableReference = qeScript::Ref(L, LUA_REGISTRYINDEX);
            lua_newtable(L);
            scene->m_DataReference = qeScript::Ref(L, LUA_REGISTRYINDEX);
        }

        uint32_t max_nodes = params->m_MaxNodes;
        // The full capacity is reserved up front, so later growth in TakeSlot stays within it; the
        // size starts at 0 and follows the highest slot in use.
        scene->m_Nodes.SetCapacity(max_nodes);
        scene->m_NodePool.SetCapacity(max_nodes);
        // A stack of free indices: 0 is handed out first.
        for (uint32_t i = max_nodes; i > 0; --i)
            scene->m_NodePool.Push((uint16_t)(i - 1));
        scene->m_Animations.SetCapacity(params->m_MaxAnimations);
        SetTableCapacity(scene->m_Fonts, params->m_MaxFonts);
        SetTableCapacity(scene->m_FontResources, params->m_MaxFonts);
        SetTableCapacity(scene->m_Textures, params->m_MaxTextures);
        SetTableCapacity(scene->m_DynamicTextures, params->m_MaxDynamicTextures);
        SetTableCapacity(scene->m_Materials, params->m_MaxMaterials);
        SetTableCapacity(scene->m_Particlefxs, params->m_MaxParticlefxs);
        SetTableCapacity(scene->m_Layers, params->m_MaxLayers);
        scene->m_AliveParticleInstances.SetCapacity(params->m_MaxParticlefx);
        scene->m_Layouts.SetCapacity(1);

        // The whole parameter block is copied, so the callbacks and their context pointers stay
        // available after the caller's struct is gone. The objects behind those pointers must
        // outlive the scene.
        scene->m_Callbacks = *params;
        scene->m_AdjustReference = params->m_AdjustReference;
        scene->m_ParticlefxContext = params->m_ParticlefxContext;
        scene->m_UserData = params->m_UserData;
        scene->m_ScriptWorld = params->m_ScriptWorld;
        scene->m_FirstRoot = INVALID_INDEX;
        scene->m_LastRoot = INVALID_INDEX;

        scene->m_Width = context->m_DefaultProjectWidth;
        scene->m_Height = context->m_DefaultProjectHeight;
        scene->m_SafeAreaMode = context->m_SafeAreaMode;
        SetSceneSafeArea(scene, context->m_SafeAreaEnabled != 0, context->m_SafeAreaWidth, context->m_SafeAreaHeight,
                         context->m_SafeAreaOffsetX, context->m_SafeAreaOffsetY);
        // Cleared after the safe area has been applied, so a new scene starts with no pending
        // resolution change.
        scene->m_ResolutionChanged = 0;

        AddLayer(scene, "");
        ClearLayouts(scene);

        if (L)
        {
            // The stack holds the scene. GetInstance puts the current instance on top and
            // lua_insert swaps the two, so the first SetInstance takes the scene and the second
            // takes the older instance. The stack ends balanced, and the script that was running
            // stays current.
            luaL_getmetatable(L, "GuiScriptInstance");
            lua_setmetatable(L, -2);
            qeScript::GetInstance(L);
            lua_insert(L, -2);
            qeScript::SetInstance(L);
            qeScript::InitializeInstance(scene->m_ScriptWorld);
            qeScript::SetInstance(L);   // the instance that was current before
        }
        return scene;
    }

    // Accepts null. The script is finalized while the nodes still exist, then node resources and
    // particle instances go, then the context's entry, and the memory last. The handle must not be
    // used afterwards.
    void DeleteScene(HScene scene)
    {
        if (!scene)
            return;
        Context* context = scene->m_Context;
        lua_State* L = context->m_LuaState;
        DropAnimations(scene);
        if (L)
        {
            // Saves the current instance on the Lua stack, makes this scene current while it is
            // finalized, then restores the saved one with the second SetInstance.
            qeScript::GetInstance(L);
            lua_rawgeti(L, LUA_REGISTRYINDEX, scene->m_InstanceReference);
            qeScript::SetInstance(L);
            qeScript::FinalizeInstance(scene->m_ScriptWorld);
            qeScript::SetInstance(L);
        }
        for (Node& node : scene->m_Nodes)
        {
            if (node.m_Index != INVALID_INDEX)
                ReleaseNodeResources(scene, &node);
        }
        // Instances still alive (a scene deleted without a teardown since its
        // script last played them) live in the owner's particle context and
        // point at prototypes that the owner may release after this.
        for (ParticleInstance& entry : scene->m_AliveParticleInstances)
            qeParticle::DestroyInstance(scene->m_ParticlefxContext, entry.m_Instance);
        scene->m_AliveParticleInstances.SetSize(0);
        for (uint32_t i = 0; i < context->m_Scenes.Size(); ++i)
        {
            if (context->m_Scenes[i] == scene)
            {
                // During a walk over the scene list the entry is only nulled. EraseSwap would move
                // the last scene into this position, and a walk that had already passed it would
                // miss that scene. Code that walks the list therefore has to expect null entries.
                if (context->m_SceneWalks > 0)
                    context->m_Scenes[i] = 0;
                else
                    context->m_Scenes.EraseSwap(i);
                break;
            }
        }
        // Whatever is needed after the wipe is copied out first: the destructor and the memset
        // leave nothing readable in the record, and the flag decides how its memory is given back.
        bool lua_memory = scene->m_IsLuaUserData != 0;
        int32_t references[3] = {scene->m_InstanceReference, scene->m_DataReference, scene->m_ContextTableReference};
        scene->~Scene();
        memset((void*)scene, 0, sizeof(Scene));
        // A Lua userdata can outlive this call until it is collected, so the wiped record is left
        // showing no references rather than three zeros.
        scene->m_InstanceReference = NO_REFERENCE;
        scene->m_DataReference = NO_REFERENCE;
        scene->m_ContextTableReference = NO_REFERENCE;
        if (lua_memory)
        {
            // The last reference goes last: the collector may free the record after it.
            for (int32_t reference : references)
            {
                if (reference != NO_REFERENCE)
                    qeScript::Unref(L, LUA_REGISTRYINDEX, reference);
            }
        }
        else
        {
            free(scene);
        }
    }

    HContext GetSceneContext(HScene scene)            { return scene->m_Context; }
    void     SetSceneUserData(HScene scene, void* data) { scene->m_UserData = data; }
    void*    GetSceneUserData(HScene scene)           { return scene->m_UserData; }

    // Returns null when the scene was created without a resource callback.
    void* GetResource(HScene scene, uint64_t path_hash, uint64_t type_hash)
    {
        if (!scene->m_Callbacks.m_GetResourceCallback)
            return 0;
        return scene->m_Callbacks.m_GetResourceCallback(scene->m_Callbacks.m_GetResourceContext, scene, path_hash, type_hash);
    }

    void UpdateNodeTextLayout(HScene scene, HNode node)
    {
        if (scene->m_Callbacks.m_UpdateNodeTextLayoutCallback)
            scene->m_Callbacks.m_UpdateNodeTextLayoutCallback(scene, node);
    }

    // Stores the size and marks the change even when the values are the same as before.
    void SetSceneResolution(HScene scene, uint32_t width, uint32_t height)
    {
        scene->m_Width = width;
        scene->m_Height = height;
        MarkSceneResolutionChanged(scene);
    }

    void GetSceneResolution(HScene scene, uint32_t* width, uint32_t* height)
    {
        *width = scene->m_Width;
        *height = scene->m_Height;
    }

    void GetPhysicalResolution(HScene scene, uint32_t* width, uint32_t* height)
    {
        GetPhysicalResolution(scene->m_Context, width, height);
    }

    uint32_t GetDisplayDpi(HScene scene)                  { return scene->m_Context->m_Dpi; }
    void*    GetDisplayProfiles(HScene scene)             { return scene->m_Context->m_DisplayProfiles; }
    void     SetSceneAdjustReference(HScene scene, AdjustReference reference) { scene->m_AdjustReference = reference; }
    AdjustReference GetSceneAdjustReference(HScene scene) { return (AdjustReference)scene->m_AdjustReference; }
    // Orders above 15 are clamped, so 20 is stored as 15.
    void     SetRenderOrder(HScene scene, uint16_t order) { scene->m_RenderOrder = order > 15 ? 15 : order; }
    uint16_t GetRenderOrder(HScene scene)                 { return scene->m_RenderOrder; }

    // Counts slots in use as capacity minus free indices: with 512 slots and 510 free the result
    // is 2. Nodes marked as deleted, and nodes waiting for their particles to finish, still hold a
    // slot and are counted.
    uint32_t GetNodeCount(HScene scene)
    {
        return scene->m_NodePool.Capacity() - scene->m_NodePool.Size();
    }

    // ------------------------------------------------------------------
    // Handles

    HNode GetNodeHandle(const Node* node)
    {
        // The version fills the upper 16 bits and the slot the lower: version 3 in slot 5 gives
        // 0x00030005. Versions handed out start at 1, so the handle of a live node is never 0 and
        // 0 can stand for no node.
        return ((uint32_t)node->m_Version << 16) | node->m_Index;
    }

    // Returns null for a stale or out-of-range handle instead of asserting, which makes it the
    // lookup for handles that may have expired.
    Node* GetNodeUnchecked(HScene scene, HNode node)
    {
        uint32_t index = node & 0xffff;
        uint16_t version = (uint16_t)(node >> 16);
        if (index >= scene->m_Nodes.Size())
            return 0;
        Node* n = &scene->m_Nodes[index];
        // Both tests are needed. A freed slot has version 0, so handle 0 would match the version
        // of a freed slot 0; its index field holds INVALID_INDEX, and that rejects the handle.
        if (n->m_Version != version || n->m_Index != index)
            return 0;
        return n;
    }

    // For handles the caller knows to be valid: a bad one trips an assertion, and null is never
    // returned. Test with IsNodeValid first when the node may be gone. The pointer refers into the
    // node array, so it says nothing about the node once the slot is freed.
    Node* GetNode(HScene scene, HNode node)
    {
        uint32_t index = node & 0xffff;
        uint16_t version = (uint16_t)(node >> 16);
        QE_ASSERT(index < scene->m_Nodes.Size());
        Node* n = &scene->m_Nodes[index];
        QE_ASSERT(n->m_Version == version);
        QE_ASSERT(n->m_Index == index);
        (void)version;
        return n;
    }

    bool IsNodeValid(HScene scene, HNode node)
    {
        return node != 0 && GetNodeUnchecked(scene, node) != 0;
    }

    static HNode HandleOfIndex(HScene scene, uint16_t index)
    {
        if (index == INVALID_INDEX)
            return 0;
        return GetNodeHandle(&scene->m_Nodes[index]);
    }

    // One counter serves the whole scene, so a reused slot gets a new version and old handles to
    // it stop matching until the counter wraps. Versions run from 1 to 65534: after 65534 the sum
    // 65535 % 65535 stores 0, which the next call reads as 1.
    static uint16_t NextVersion(HScene scene)
    {
        uint16_t version = scene->m_NextVersionNumber == 0 ? 1 : scene->m_NextVersionNumber;
        scene->m_NextVersionNumber = (uint16_t)((version + 1) % 65535);
        return version;
    }

    // A free slot index, the node array grown over it; false when none is left.
    static bool TakeSlot(HScene scene, uint16_t* out_index)
    {
        if (scene->m_NodePool.Empty())
        {
            qeLogError("Could not create the node since the buffer is full (%d).", (int)scene->m_NodePool.Capacity());
            return false;
        }
        uint16_t index = scene->m_NodePool.Back();
        scene->m_NodePool.Pop();
        // Grows the array only when the index lies past its end; a hole left lower down is reused
        // in place.
        if (index >= scene->m_Nodes.Size())
            scene->m_Nodes.SetSize(index + 1);
        *out_index = index;
        return true;
    }

    // Back to the pool, zeroed; the array shrinks by one when it was the last slot.
    void FreeNodeSlot(HScene scene, uint16_t index)
    {
        // The index goes on top of the stack, so the slot freed last is the first to be reused.
        // The node's owned memory must already be released, because the memset drops the pointers.
        scene->m_NodePool.Push(index);
        Node* n = &scene->m_Nodes[index];
        memset((void*)n, 0, sizeof(Node));
        n->m_Index = INVALID_INDEX;
        // Only one slot is trimmed. Free slots below it stay in the array, so loops over m_Nodes
        // have to skip entries whose index is INVALID_INDEX.
        if (index + 1u == scene->m_Nodes.Size())
            scene->m_Nodes.SetSize(index);
    }

    // ------------------------------------------------------------------
    // Tree links

    void UnlinkNode(HScene scene, Node* n)
    {
        qeArray<Node>& nodes = scene->m_Nodes;
        if (n->m_PrevIndex != INVALID_INDEX)
            nodes[n->m_PrevIndex].m_NextIndex = n->m_NextIndex;
        if (n->m_NextIndex != INVALID_INDEX)
            nodes[n->m_NextIndex].m_PrevIndex = n->m_PrevIndex;
        uint16_t* head;
        uint16_t* tail;
        if (n->m_ParentIndex != INVALID_INDEX)
        {
            head = &nodes[n->m_ParentIndex].m_FirstChild;
            tail = &nodes[n->m_ParentIndex].m_LastChild;
        }
        else
        {
            head = &scene->m_FirstRoot;
            tail = &scene->m_LastRoot;
        }
        if (*head == n->m_Index)
            *head = n->m_NextIndex;
        if (*tail == n->m_Index)
            *tail = n->m_PrevIndex;
    }

    // The returned pointers may point into the node array, so they must be used before anything
    // resizes it.
    static void ListOf(HScene scene, uint16_t parent, uint16_t** head, uint16_t** tail)
    {
        if (parent != INVALID_INDEX)
        {
            *head = &scene->m_Nodes[parent].m_FirstChild;
            *tail = &scene->m_Nodes[parent].m_LastChild;
        }
        else
        {
            *head = &scene->m_FirstRoot;
            *tail = &scene->m_LastRoot;
        }
    }

    // Links n into parent's list (or the root's) right after `after`
    // (INVALID_INDEX: at the head).
    static void LinkAfter(HScene scene, Node* n, uint16_t parent, uint16_t after)
    {
        uint16_t *head, *tail;
        ListOf(scene, parent, &head, &tail);
        n->m_ParentIndex = parent;
        n->m_PrevIndex = after;
        if (after != INVALID_INDEX)
        {
            Node* a = &scene->m_Nodes[after];
            n->m_NextIndex = a->m_NextIndex;
            a->m_NextIndex = n->m_Index;
        }
        else
        {
            // The old head has to be read before it is overwritten, or the rest of the list would
            // be lost.
            n->m_NextIndex = *head;
            *head = n->m_Index;
        }
        if (n->m_NextIndex != INVALID_INDEX)
            scene->m_Nodes[n->m_NextIndex].m_PrevIndex = n->m_Index;
        else
            *tail = n->m_Index;
    }

    static void Append(HScene scene, Node* n, uint16_t parent)
    {
        uint16_t *head, *tail;
        ListOf(scene, parent, &head, &tail);
        // An empty list has INVALID_INDEX as its tail, which LinkAfter takes as the head position,
        // so the first entry needs no special case.
        LinkAfter(scene, n, parent, *tail);
    }

    // Above: right after the reference (0: after the root list's tail).
    // Below: right before it (0: the root list's head).
    static void MoveNode(HScene scene, HNode node, HNode reference, bool above)
    {
        if (node == 0 || node == reference)
            return;
        Node* n = GetNode(scene, node);
        // Unlinking comes first because the reference's links may name this node. With the order
        // A, B and A moved below B, B's previous is A until the unlink; read too early, A would be
        // linked after itself. The same holds for m_LastRoot when the node is the last root.
        UnlinkNode(scene, n);
        if (reference)
        {
            Node* r = GetNode(scene, reference);
            LinkAfter(scene, n, r->m_ParentIndex, above ? r->m_Index : r->m_PrevIndex);
        }
        else
        {
            LinkAfter(scene, n, INVALID_INDEX, above ? scene->m_LastRoot : INVALID_INDEX);
        }
    }

    void MoveNodeAbove(HScene scene, HNode node, HNode reference)
    {
        MoveNode(scene, node, reference, true);
    }

    void MoveNodeBelow(HScene scene, HNode node, HNode reference)
    {
        MoveNode(scene, node, reference, false);
    }

    // ------------------------------------------------------------------
    // Creation

    // No tree links and no render bookkeeping (a stamp no render pass uses).
    static void ClearLinks(Node* n)
    {
        n->m_PrevIndex = INVALID_INDEX;
        n->m_NextIndex = INVALID_INDEX;
        n->m_ParentIndex = INVALID_INDEX;
        n->m_FirstChild = INVALID_INDEX;
        n->m_LastChild = INVALID_INDEX;
        n->m_ParentCacheSlot = 0;
        n->m_ParentCacheSlotStamp = INVALID_INDEX;
        n->m_ClippingEntry = INVALID_INDEX;
    }

    static void InitNode(Node* n, const qeVMath::Vector3& position, const qeVMath::Vector3& size, NodeType type,
                         uint32_t custom_type)
    {
        // Wipes version and index as well, so the caller has to set both afterwards.
        memset((void*)n, 0, sizeof(Node));
        n->m_LocalTransform = qeVMath::Matrix4();
        n->m_Properties[PROPERTY_POSITION] = qeVMath::Vector4(position, 1.0f);
        // The identity quaternion, meaning no rotation.
        n->m_Properties[PROPERTY_ROTATION] = qeVMath::Vector4(0.0f, 0.0f, 0.0f, 1.0f);
        n->m_Properties[PROPERTY_SCALE] = qeVMath::Vector4(1.0f, 1.0f, 1.0f, 0.0f);
        n->m_Properties[PROPERTY_COLOR] = qeVMath::Vector4(1.0f);
        n->m_Properties[PROPERTY_SIZE] = qeVMath::Vector4(size, 0.0f);
        n->m_Properties[PROPERTY_OUTLINE] = qeVMath::Vector4(0.0f, 0.0f, 0.0f, 1.0f);
        n->m_Properties[PROPERTY_SHADOW] = qeVMath::Vector4(0.0f, 0.0f, 0.0f, 1.0f);
        // The second component is the fill angle, so a new pie is a full circle.
        n->m_Properties[PROPERTY_PIE_PARAMS] = qeVMath::Vector4(0.0f, 360.0f, 0.0f, 0.0f);
        n->m_Properties[PROPERTY_TEXT_PARAMS] = qeVMath::Vector4(1.0f, 0.0f, 0.0f, 0.0f);
        n->m_AdjustScale = qeVMath::Vector4(1.0f);
        n->m_StyleHash = qeHashString64("default");
        n->m_LayerHash = qeHashString64("");
        n->m_CustomType = custom_type;
        n->m_PerimeterVertices = 32;
        n->m_NodeType = (uint32_t)type;
        n->m_Enabled = 1;
        n->m_Visible = 1;
        // Starts dirty because the matrix above does not yet reflect the position, rotation and
        // scale set here.
        n->m_DirtyLocal = 1;
        n->m_ClippingVisible = 1;
        n->m_OuterBounds = PIEBOUNDS_ELLIPSE;
        ClearLinks(n);
    }

    // Returns 0 when no slot is free. The new node becomes the last root.
    HNode NewNode(HScene scene, const qeVMath::Vector3& position, const qeVMath::Vector3& size, NodeType type,
                  uint32_t custom_type)
    {
        uint16_t index;
        if (!TakeSlot(scene, &index))
            return 0;
        Node* n = &scene->m_Nodes[index];
        InitNode(n, position, size, type, custom_type);
        n->m_Version = NextVersion(scene);
        n->m_Index = index;
        // Version and index must be set before this, since the handle is built from them and
        // passed to the custom node callback. That callback runs before the node is linked into
        // the root list.
        HNode handle = GetNodeHandle(n);
        if (custom_type != 0 && scene->m_Callbacks.m_CreateCustomNodeCallback)
            n->m_CustomData = scene->m_Callbacks.m_CreateCustomNodeCallback(scene->m_Callbacks.m_CustomNodeContext, scene,
                                                                            handle, custom_type);
        MoveNodeAbove(scene, handle, 0);
        return handle;
    }

    // Copies of the text values; false (nothing kept) when memory runs out.
    static bool CopyCustomProperties(const CustomProperty* from, uint32_t count, CustomProperty** out)
    {
        CustomProperty* copy = (CustomProperty*)malloc(sizeof(CustomProperty) * count);
        if (!copy)
            return false;
        // Copies the text pointers too, so until its turn in the loop an entry still points at the
        // source's string. If strdup fails at entry 3, only the texts of entries 0 to 2 belong to
        // the copy and are freed.
        memcpy(copy, from, sizeof(CustomProperty) * count);
        for (uint32_t i = 0; i < count; ++i)
        {
            if (copy[i].m_Value.m_Type != CustomPropertyValue::TYPE_TEXT)
                continue;
            // A missing text becomes an empty string in the copy, so a null from strdup can only
            // mean that memory ran out.
            const char* text = from[i].m_Value.m_Text ? from[i].m_Value.m_Text : "";
            copy[i].m_Value.m_Text = strdup(text);
            if (!copy[i].m_Value.m_Text)
            {
                for (uint32_t j = 0; j < i; ++j)
                {
                    if (copy[j].m_Value.m_Type == CustomPropertyValue::TYPE_TEXT)
                        free(copy[j].m_Value.m_Text);
                }
                free(copy);
                return false;
            }
        }
        *out = copy;
        return true;
    }

    // Copies one node without its children and appends it as the last root, whatever the source's
    // parent. On failure *out is 0 on the late path, and the slot is back in the pool.
    Result CloneNode(HScene scene, HNode node, HNode* out)
    {
        Node* source = GetNode(scene, node);
        uint16_t index;
        if (!TakeSlot(scene, &index))
            return RESULT_OUT_OF_RESOURCES;
        source = GetNode(scene, node);
        Node* n = &scene->m_Nodes[index];
        // Works out the version without advancing the counter, so a copy that fails for lack of
        // memory uses none up. NextVersion below must therefore agree with this expression; it
        // runs before the custom clone callback, so a node created inside that callback gets a
        // different version.
        uint16_t version = scene->m_NextVersionNumber == 0 ? 1 : scene->m_NextVersionNumber;
        *out = ((uint32_t)version << 16) | index;

        // A shallow copy: until the next lines replace them, both nodes hold the same pointers.
        // Any owned pointer added to Node needs a reset or a deep copy here, or it would be freed
        // twice.
        memcpy((void*)n, (const void*)source, sizeof(Node));
        n->m_Version = version;
        n->m_Index = index;
        n->m_Deleted = 0;
        n->m_HasSavedState = 0;
        n->m_SavedState = 0;
        n->m_CustomProperties = 0;
        n->m_CustomPropertyCount = 0;
        n->m_TextLayout = 0;
        n->m_TextLayoutHash = 0;
        n->m_Text = source->m_Text ? strdup(source->m_Text) : 0;
        CustomProperty* properties = 0;
        if ((source->m_Text && !n->m_Text) ||
            (source->m_CustomPropertyCount > 0 &&
             !CopyCustomProperties(source->m_CustomProperties, source->m_CustomPropertyCount, &properties)))
        {
            free(n->m_Text);
            FreeNodeSlot(scene, index);
            *out = 0;
            return RESULT_OUT_OF_RESOURCES;
        }
        n->m_CustomProperties = properties;
        n->m_CustomPropertyCount = source->m_CustomPropertyCount;

        // The longest id is "__node" plus ten digits for 4294967295, which is 16 characters and a
        // terminator, so it fits.
        char id[18];
        int length = snprintf(id, sizeof(id), "__node%u", g_CloneCounter++);
        if (length < 0 || length >= (int)sizeof(id))
            length = (int)sizeof(id) - 1;
        n->m_NodeId = qeHashBufferNoReverse64(id, (uint32_t)length);

        // The copied links still describe the source's place in the tree; left in, the clone would
        // claim the source's siblings and children.
        ClearLinks(n);

        // Without a clone callback the constants are dropped rather than shared, since each node
        // hands its own to the destroy callback.
        if (source->m_RenderConstants && scene->m_Callbacks.m_CloneRenderConstantsCallback)
        {
            n->m_RenderConstants = scene->m_Callbacks.m_CloneRenderConstantsCallback(source->m_RenderConstants);
            n->m_RenderConstantsHash = source->m_RenderConstantsHash;
        }
        else
        {
            n->m_RenderConstants = 0;
            n->m_RenderConstantsHash = 0;
        }
        NextVersion(scene);
        if (source->m_CustomType != 0 && scene->m_Callbacks.m_CloneCustomNodeCallback)
            n->m_CustomData = scene->m_Callbacks.m_CloneCustomNodeCallback(scene->m_Callbacks.m_CustomNodeContext, scene,
                                                                           *out, source->m_CustomType, source->m_CustomData);
        else if (source->m_CustomType != 0)
            n->m_CustomData = 0;
        // The flipbook copy starts with the flipbook playback; until then the
        // clone shows the source's frame without animating it.
        n->m_ParticleInstance = 0;
        Append(scene, n, INVALID_INDEX);
        return RESULT_OK;
    }

    // ------------------------------------------------------------------
    // Deletion

    static void FreeCustomProperties(Node* n)
    {
        for (uint32_t i = 0; i < n->m_CustomPropertyCount; ++i)
        {
            if (n->m_CustomProperties[i].m_Value.m_Type == CustomPropertyValue::TYPE_TEXT)
                free(n->m_CustomProperties[i].m_Value.m_Text);
        }
        free(n->m_CustomProperties);
        n->m_CustomProperties = 0;
        n->m_CustomPropertyCount = 0;
    }

    // Frees what the node owns but leaves it linked and its slot taken. The custom node callback
    // comes first, while version and index can still form a handle. Pointers are nulled after
    // freeing because a node waiting for its particles keeps its slot and can reach this function
    // again.
    void ReleaseNodeResources(HScene scene, Node* n)
    {
        if (n->m_CustomType != 0 && scene->m_Callbacks.m_DestroyCustomNodeCallback)
            scene->m_Callbacks.m_DestroyCustomNodeCallback(scene->m_Callbacks.m_CustomNodeContext, scene, GetNodeHandle(n),
                                                           n->m_CustomType, n->m_CustomData);
        n->m_CustomData = 0;
        if (n->m_RenderConstants && scene->m_Callbacks.m_DestroyRenderConstantsCallback)
        {
            scene->m_Callbacks.m_DestroyRenderConstantsCallback(n->m_RenderConstants);
            n->m_RenderConstants = 0;
        }
        SetNodeTextLayout(scene, GetNodeHandle(n), 0, 0);
        free(n->m_Text);
        n->m_Text = 0;
        FreeCustomProperties(n);
        free(n->m_SavedState);
        n->m_SavedState = 0;
        n->m_HasSavedState = 0;
    }

    // Animations of the node end unfinished; their callbacks run once.
    static void CancelNodeAnimations(HScene scene, HNode node)
    {
        qeArray<Animation>& animations = scene->m_Animations;
        uint32_t i = 0;
        while (i < animations.Size())
        {
            Animation* a = &animations[i];
            if (a->m_Node != node)
            {
                ++i;
                continue;
            }
            if (!a->m_AnimationCompleteCalled)
            {
                // Set before the callback runs, so a nested cancel of the same animation does not
                // report it a second time. The callback receives false to show that the animation
                // did not finish.
                a->m_AnimationCompleteCalled = 1;
                if (a->m_Easing.m_Release)
                    a->m_Easing.m_Release(&a->m_Easing);
                if (a->m_AnimationComplete)
                    a->m_AnimationComplete(scene, node, false, a->m_Userdata1, a->m_Userdata2);
            }
            // Later entries move down so their order is kept.
            animations.Erase(i);
        }
    }

    // Deletes the node and its whole subtree, recursing once per tree level. Without
    // `immediately`, a particle node that still has live instances keeps its slot, and so its
    // handle, but leaves the tree; if it has none, the slot is freed at once as for other nodes.
    void DeleteNode(HScene scene, HNode node, bool immediately)
    {
        Node* n = GetNode(scene, node);
        ReleaseNodeResources(scene, n);

        if (n->m_NodeType == NODE_TYPE_PARTICLEFX)
        {
            qeArray<ParticleInstance>& alive = scene->m_AliveParticleInstances;
            uint32_t i = 0;
            while (i < alive.Size())
            {
                if (alive[i].m_Node != node)
                {
                    ++i;
                    continue;
                }
                if (immediately)
                {
                    qeParticle::DestroyInstance(scene->m_ParticlefxContext, alive[i].m_Instance);
                    // i stays where it is, because EraseSwap puts the last entry into this
                    // position and that entry still has to be checked.
                    alive.EraseSwap(i);
                }
                else
                {
                    // The instance is stopped but its entry is kept, and the flag tells the end of
                    // this function not to free the slot while it still refers to the node.
                    qeParticle::StopInstance(scene->m_ParticlefxContext, alive[i].m_Instance, false);
                    n->m_DeleteWhenParticlesDone = 1;
                    ++i;
                }
            }
            if (immediately)
                n->m_ParticleInstance = 0;
        }

        uint16_t child = n->m_FirstChild;
        while (child != INVALID_INDEX)
        {
            // Read before the recursive call, since freeing the child's slot wipes its links.
            uint16_t next = scene->m_Nodes[child].m_NextIndex;
            DeleteNode(scene, GetNodeHandle(&scene->m_Nodes[child]), immediately);
            child = next;
        }
        n = &scene->m_Nodes[node & 0xffff];
        // The completion callbacks run while the node still has its slot and place in the tree, so
        // the handle they receive still resolves.
        CancelNodeAnimations(scene, node);

        UnlinkNode(scene, n);
        if (immediately || !n->m_DeleteWhenParticlesDone)
        {
            FreeNodeSlot(scene, n->m_Index);
        }
        else
        {
            // UnlinkNode leaves these fields unchanged. Left as they are, they would name slots
            // that may be freed and reused while the particles play out.
            n->m_PrevIndex = INVALID_INDEX;
            n->m_NextIndex = INVALID_INDEX;
            n->m_ParentIndex = INVALID_INDEX;
        }
    }

    // Empties the whole scene at once, so no unlinking is needed: the links vanish with the array.
    // The version counter is not reset, which keeps handles from before the clear from matching
    // the nodes created next.
    void ClearNodes(HScene scene)
    {
        DropAnimations(scene);
        for (Node& node : scene->m_Nodes)
        {
            if (node.m_Index != INVALID_INDEX)
                ReleaseNodeResources(scene, &node);
        }
        scene->m_Nodes.SetSize(0);
        scene->m_FirstRoot = INVALID_INDEX;
        scene->m_LastRoot = INVALID_INDEX;
        uint32_t capacity = scene->m_NodePool.Capacity();
        scene->m_NodePool.SetSize(0);
        // Refilled in the same order as in NewScene, so slot 0 is handed out first again.
        for (uint32_t i = capacity; i > 0; --i)
            scene->m_NodePool.Push((uint16_t)(i - 1));
    }

    // Sets a mark only: the node keeps its slot, links and resources. The child, root and sibling
    // lookups below skip marked nodes, and GetNodeById prefers unmarked ones.
    void SetNodeDeleted(HScene scene, HNode node, bool deleted)
    {
        GetNode(scene, node)->m_Deleted = deleted ? 1 : 0;
    }

    bool GetNodeDeleted(HScene scene, HNode node)
    {
        return GetNode(scene, node)->m_Deleted != 0;
    }

    // ------------------------------------------------------------------
    // Parents, iteration and ids

    Result SetNodeParent(HScene scene, HNode node, HNode parent, bool keep_scene_transform)
    {
        if (node == parent)
            return RESULT_INF_RECURSION;
        Node* n = GetNode(scene, node);
        uint16_t parent_index = INVALID_INDEX;
        if (parent)
        {
            Node* p = GetNode(scene, parent);
            parent_index = p->m_Index;
            // Climbs from the new parent to its root. If A has child B and B has child C, then
            // moving A under C visits B, then A, and is refused.
            uint16_t up = p->m_ParentIndex;
            while (up != INVALID_INDEX)
            {
                if (up == n->m_Index)
                    return RESULT_INF_RECURSION;
                up = scene->m_Nodes[up].m_ParentIndex;
            }
        }
        if (parent_index == n->m_ParentIndex)
            return RESULT_OK;
        // Has to run before the unlink, while the node's transform still follows from its old
        // parent. Only the translation column is carried over to the new parent; rotation and
        // scale are not adjusted.
        if (keep_scene_transform)
        {
            qeVMath::Matrix4 world;
            CalculateNodeTransform(scene, n, 0, &world);
            qeVMath::Vector3 translation(world.m_Col[3]);
            SetScreenPosition(scene, n, parent ? GetNode(scene, parent) : 0, translation);
        }
        UnlinkNode(scene, n);
        Append(scene, n, parent_index);
        return RESULT_OK;
    }

    HNode GetNodeParent(HScene scene, HNode node)
    {
        return HandleOfIndex(scene, GetNode(scene, node)->m_ParentIndex);
    }

    // Starts with the given slot itself, then follows the next links until it meets a node not
    // marked as deleted. Returns 0 at the end of the list.
    static HNode FirstUnmarked(HScene scene, uint16_t index)
    {
        while (index != INVALID_INDEX)
        {
            Node* n = &scene->m_Nodes[index];
            if (!n->m_Deleted)
                return GetNodeHandle(n);
            index = n->m_NextIndex;
        }
        return 0;
    }

    HNode GetFirstChildNode(HScene scene, HNode node)
    {
        if (node)
            return FirstUnmarked(scene, GetNode(scene, node)->m_FirstChild);
        // For node 0 this searches in slot order, so the result may differ from the head of the
        // root list that GetFirstRootNode starts from. Nodes waiting for their particles have no
        // parent either and must be excluded explicitly.
        for (Node& n : scene->m_Nodes)
        {
            if (n.m_Index != INVALID_INDEX && !n.m_Deleted && n.m_ParentIndex == INVALID_INDEX &&
                !n.m_DeleteWhenParticlesDone)
                return GetNodeHandle(&n);
        }
        return 0;
    }

    HNode GetFirstRootNode(HScene scene)
    {
        return FirstUnmarked(scene, scene->m_FirstRoot);
    }

    HNode GetNextNode(HScene scene, HNode node)
    {
        return FirstUnmarked(scene, GetNode(scene, node)->m_NextIndex);
    }

    void SetNodeId(HScene scene, HNode node, uint64_t id)
    {
        GetNode(scene, node)->m_NodeId = id;
    }

    void SetNodeId(HScene scene, HNode node, const char* id)
    {
        SetNodeId(scene, node, qeHashString64(id));
    }

    uint64_t GetNodeId(HScene scene, HNode node)
    {
        return GetNode(scene, node)->m_NodeId;
    }

    // Scans every slot, so the cost grows with the array. Ids need not be unique: the lowest slot
    // with an unmarked match wins, and if all matches are marked as deleted the highest of them is
    // returned. No match gives 0.
    HNode GetNodeById(HScene scene, uint64_t id)
    {
        HNode last_marked = 0;
        for (Node& n : scene->m_Nodes)
        {
            if (n.m_Index == INVALID_INDEX || n.m_NodeId != id)
                continue;
            if (!n.m_Deleted)
                return GetNodeHandle(&n);
            last_marked = GetNodeHandle(&n);
        }
        return last_marked;
    }

    HNode GetNodeById(HScene scene, const char* id)
    {
        return GetNodeById(scene, qeHashString64(id));
    }

    NodeType GetNodeType(HScene scene, HNode node)       { return (NodeType)GetNode(scene, node)->m_NodeType; }
    uint32_t GetNodeCustomType(HScene scene, HNode node) { return GetNode(scene, node)->m_CustomType; }
    void*    GetNodeCustomData(HScene scene, HNode node) { return GetNode(scene, node)->m_CustomData; }
    void     SetNodeIsBone(HScene scene, HNode node, bool is_bone) { GetNode(scene, node)->m_IsBone = is_bone ? 1 : 0; }
    bool     GetNodeIsBone(HScene scene, HNode node)     { return GetNode(scene, node)->m_IsBone != 0; }
}
