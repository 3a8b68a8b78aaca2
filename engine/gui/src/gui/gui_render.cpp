// The render collection: which nodes draw, in which order, with which
// transform, opacity and stencil state. Drawing itself is the callback's.
//
// Stencil layout of the 8 bits: each level of plain clipping nodes takes
// the next bit-length(count) bits upwards from bit 0, numbering its nodes
// 1..count, so siblings exclude each other and a child level nests inside
// its parent's value. Inverted clipping nodes take single bits downwards
// from bit 7, one per inverted node on the way down a branch.
#include "gui_private.h"

#include <qesdk/particle/particle.h>
#include <qesdk/ylib/log.h>

#include <algorithm>
#include <string.h>

namespace qeGui
{
    // Lies above any key built from a layer and an order, so it can mark entries for removal
    // without clashing with a real one.
    static const uint64_t CULLED_KEY = ~(uint64_t)0;
    static const uint32_t ENTRY_GROWTH = 16;

    static bool g_InvertedStencilOverflowLogged = false;

    // Totals for one nesting level. Plain clippers are only chained at first, because their bit
    // width depends on how many the level holds; inverted ones need just their running number and
    // are set up at once.
    struct ClippingLevel
    {
        uint16_t m_FirstPlain;
        uint16_t m_LastPlain;
        uint32_t m_BitOffset;
        uint32_t m_PlainCount;
        uint32_t m_InvertedCount;
    };

    // The number of bits n takes: 0 gives 0, 1 gives 1, 3 gives 2 and 4 gives 3.
    static uint32_t BitLength(uint32_t n)
    {
        uint32_t bits = 0;
        while (n)
        {
            ++bits;
            n >>= 1;
        }
        return bits;
    }

    // Zero opacity does not drop a node with a clipping entry, since a fully transparent clipper
    // must still write its mask. Nodes inside a clipper carry its entry too and are kept in the
    // same way.
    bool IsNodeRendered(const Node* node, float opacity)
    {
        return node->m_Visible && (opacity != 0.0f || node->m_ClippingEntry != INVALID_INDEX);
    }

    // Shape is the state for drawing the mask, child the one for content inside it. The second of
    // three plain nodes at offset 0 has bits 2, shape reference 2 and child test mask 3. A lone
    // plain node inside it, at offset 2, gets reference (1 << 2) | 2 = 6 and child test mask 4 | 3
    // = 7.
    static void SetupClippingState(const Node* node, StencilScope* shape, StencilScope* child, const StencilScope* parent,
                                   uint32_t index, uint32_t count, uint32_t inverted_count, uint32_t offset)
    {
        uint32_t bits = BitLength(count);
        uint8_t parent_reference = parent ? parent->m_Reference : 0;
        uint8_t parent_test = parent ? parent->m_TestMask : 0;
        shape->m_TestMask = parent_test;
        shape->m_WriteMask = 0xff;
        // Content tests the stencil but must not write it, or it would damage the mask that later
        // siblings still test.
        child->m_WriteMask = 0;
        child->m_ColorMask = 0xf;
        if (!node->m_ClippingInverted)
        {
            shape->m_Reference = (uint8_t)(((index + 1) << offset) | parent_reference);
            shape->m_ColorMask = 0;
            child->m_Reference = shape->m_Reference;
            child->m_TestMask = (uint8_t)((((1u << bits) - 1) << offset) | shape->m_TestMask);
            if (bits + inverted_count + offset > 8)
                qeLogWarning("Stencil buffer exceeded, clipping will not work as expected.");
            return;
        }
        // Beyond index 7 the subtraction below would wrap, so the shape falls back to reference 0.
        // The flag keeps the error from being logged on every render.
        if (index >= 8)
        {
            shape->m_Reference = 0;
            if (!g_InvertedStencilOverflowLogged)
            {
                g_InvertedStencilOverflowLogged = true;
                qeLogError("Stencil buffer exceeded for inverted clipping node, clipping will not work as expected.");
            }
        }
        else
        {
            // The shape writes all 8 bits, so the plain levels below offset are carried along or
            // they would be erased. The first inverted node inside reference 2 at offset 2 writes
            // 0x80 | 2 = 0x82.
            uint8_t low = offset >= 8 ? parent_reference : (uint8_t)(parent_reference & ((1u << offset) - 1));
            shape->m_Reference = (uint8_t)((1u << (7 - index)) | low);
        }
        shape->m_ColorMask = node->m_ClippingVisible ? 0xf : 0;
        // Children show where the shape is absent: the test mask includes the shape's bit while
        // the reference leaves it 0, so marked pixels fail.
        child->m_Reference = parent_reference;
        child->m_TestMask = (uint8_t)(shape->m_Reference | parent_test);
        if (index + 1 + offset > 8)
            qeLogWarning("Stencil buffer exceeded, clipping will not work as expected.");
    }

    // Descends through unclipped and inverted nodes, which stay on the same level. A plain clipper
    // ends the walk in its branch: its children form the next level, which UpdateClipping visits
    // later. Disabled branches are skipped whole.
    static void CollectClippers(HScene scene, uint16_t first, ClippingLevel* level, uint16_t parent)
    {
        qeArray<ClippingNode>& clippers = scene->m_Context->m_StencilClippingNodes;
        for (uint16_t index = first; index != INVALID_INDEX; index = scene->m_Nodes[index].m_NextIndex)
        {
            Node* n = &scene->m_Nodes[index];
            if (!n->m_Enabled)
                continue;
            if (n->m_ClippingMode == CLIPPING_MODE_NONE)
            {
                // An ordinary node stores the entry of the clipper around it. Comparing that
                // entry's node index with the node's own later tells a clipped node from a
                // clipper.
                n->m_ClippingEntry = parent;
                CollectClippers(scene, n->m_FirstChild, level, parent);
                continue;
            }
            if (n->m_ClippingMode != CLIPPING_MODE_STENCIL || clippers.Full())
                continue;
            ClippingNode c;
            memset((void*)&c, 0, sizeof(c));
            c.m_NodeIndex = index;
            c.m_ParentIndex = parent;
            c.m_NextPlainClipper = INVALID_INDEX;
            c.m_VisibleRenderKey = CULLED_KEY;
            uint16_t entry = (uint16_t)clippers.Size();
            clippers.Push(c);
            n->m_ClippingEntry = entry;
            if (n->m_ClippingInverted)
            {
                ClippingNode& own = clippers[entry];
                const StencilScope* parent_scope = parent != INVALID_INDEX ? &clippers[parent].m_ChildScope : 0;
                SetupClippingState(n, &own.m_ShapeScope, &own.m_ChildScope, parent_scope, level->m_InvertedCount, 0, 0,
                                   level->m_BitOffset);
                // Raised before the descent and not lowered after it, so nested and later inverted
                // nodes each take a further bit: two siblings at the root get 0x80 and 0x40.
                ++level->m_InvertedCount;
                CollectClippers(scene, n->m_FirstChild, level, entry);
            }
            else
            {
                if (level->m_LastPlain != INVALID_INDEX)
                    clippers[level->m_LastPlain].m_NextPlainClipper = entry;
                else
                    level->m_FirstPlain = entry;
                level->m_LastPlain = entry;
                ++level->m_PlainCount;
            }
        }
    }

    // Counts the level first, then numbers its plain clippers and recurses into each. The
    // recursion starts above the bits used here and continues the inverted count, so nested
    // clippers do not reuse outer bits. A parent's scope is always filled before its children read
    // it.
    static void UpdateClipping(HScene scene, uint16_t first, uint32_t offset, uint32_t inverted_start, uint16_t parent)
    {
        ClippingLevel level;
        level.m_FirstPlain = INVALID_INDEX;
        level.m_LastPlain = INVALID_INDEX;
        level.m_BitOffset = offset;
        level.m_PlainCount = 0;
        level.m_InvertedCount = inverted_start;
        CollectClippers(scene, first, &level, parent);

        qeArray<ClippingNode>& clippers = scene->m_Context->m_StencilClippingNodes;
        uint32_t bits = BitLength(level.m_PlainCount);
        uint32_t i = 0;
        for (uint16_t entry = level.m_FirstPlain; entry != INVALID_INDEX; entry = clippers[entry].m_NextPlainClipper, ++i)
        {
            ClippingNode& c = clippers[entry];
            Node* n = &scene->m_Nodes[c.m_NodeIndex];
            const StencilScope* parent_scope = c.m_ParentIndex != INVALID_INDEX ? &clippers[c.m_ParentIndex].m_ChildScope : 0;
            SetupClippingState(n, &c.m_ShapeScope, &c.m_ChildScope, parent_scope, i, level.m_PlainCount,
                               level.m_InvertedCount, offset);
            UpdateClipping(scene, n->m_FirstChild, offset + bits, level.m_InvertedCount, entry);
        }
    }

    static void PushEntry(qeArray<RenderEntry>& entries, uint64_t key, HNode node, void* render_data)
    {
        if (entries.Full())
            entries.OffsetCapacity(ENTRY_GROWTH);
        RenderEntry e = {key, node, render_data};
        entries.Push(e);
    }

    // Keys hold the layer from bit 24 up and the running order below, so the layer decides first
    // and scene order, parents before children, second. Order 5 in layer 1 gives 0x1000005.
    // Returns the next free order number.
    static uint16_t CollectRenderEntries(HScene scene, uint16_t first, uint16_t order)
    {
        Context* context = scene->m_Context;
        qeArray<RenderEntry>& entries = context->m_RenderEntries;
        for (uint16_t index = first; index != INVALID_INDEX; index = scene->m_Nodes[index].m_NextIndex)
        {
            Node* n = &scene->m_Nodes[index];
            if (!n->m_Enabled)
                continue;
            HNode handle = GetNodeHandle(n);
            uint64_t key = (uint64_t)GetNodeLayerIndex(scene, handle) << 24;
            uint16_t entry = n->m_ClippingEntry;
            if (entry != INVALID_INDEX && context->m_StencilClippingNodes[entry].m_NodeIndex == index)
            {
                // Two numbers are reserved even if the second is not drawn. A clipper at order 5
                // writes its mask at 5, shows itself at 6 and starts its children at 7, so within
                // one layer the mask exists before content tests it. The order of pushing is
                // irrelevant, as the entries are sorted later.
                uint16_t next = CollectRenderEntries(scene, n->m_FirstChild, (uint16_t)(order + 2));
                context->m_StencilClippingNodes[entry].m_VisibleRenderKey = key | (uint16_t)(order + 1);
                PushEntry(entries, key | order, handle, 0);
                if (n->m_ClippingVisible)
                    PushEntry(entries, key | (uint16_t)(order + 1), handle, 0);
                order = next;
                continue;
            }
            if (n->m_NodeType == NODE_TYPE_PARTICLEFX)
            {
                // Each emitter with render data gets its own entry, so an effect that is not
                // playing adds none; its child nodes are still collected.
                for (ParticleInstance& alive : scene->m_AliveParticleInstances)
                {
                    if (alive.m_Node != handle)
                        continue;
                    uint32_t emitters = qeParticle::GetInstanceEmitterCount(scene->m_ParticlefxContext, alive.m_Instance);
                    for (uint32_t e = 0; e < emitters; ++e)
                    {
                        void* data = qeParticle::GetEmitterRenderData(scene->m_ParticlefxContext, alive.m_Instance, e, 0);
                        if (data)
                            PushEntry(entries, key | order++, handle, data);
                    }
                }
            }
            else
            {
                PushEntry(entries, key | order++, handle, 0);
            }
            order = CollectRenderEntries(scene, n->m_FirstChild, order);
        }
        return order;
    }

    static bool KeyLess(const RenderEntry& a, const RenderEntry& b)
    {
        return a.m_RenderKey < b.m_RenderKey;
    }

    static void ReserveBuffers(Context* context, uint32_t capacity)
    {
        context->m_RenderEntries.SetCapacity(capacity);
        context->m_RenderTransforms.SetCapacity(capacity);
        context->m_RenderOpacities.SetCapacity(capacity);
        context->m_StencilClippingNodes.SetCapacity(capacity);
        context->m_StencilScopes.SetCapacity(capacity);
    }

    // Clippers are set up first because collecting entries reads them. Sorting precedes the
    // transforms, so the parallel buffers fill in draw order and one index means the same entry in
    // all of them.
    void RenderScene(HScene scene, const RenderSceneParams& params, void* render_context)
    {
        Context* context = scene->m_Context;
        context->m_RenderEntries.SetSize(0);
        context->m_RenderTransforms.SetSize(0);
        context->m_RenderOpacities.SetSize(0);
        context->m_StencilClippingNodes.SetSize(0);
        context->m_StencilScopes.SetSize(0);

        uint32_t capacity = 2 * GetNodeCount(scene);
        if (context->m_RenderEntries.Capacity() < capacity)
            ReserveBuffers(context, capacity);

        UpdateClipping(scene, scene->m_FirstRoot, 0, 0, INVALID_INDEX);
        CollectRenderEntries(scene, scene->m_FirstRoot, 0);

        qeArray<RenderEntry>& entries = context->m_RenderEntries;
        std::sort(entries.Begin(), entries.End(), KeyLess);
        if (entries.Size() > context->m_RenderTransforms.Capacity())
        {
            // Particle emitters may outnumber the nodes; the clipping entries
            // are already placed, so the other buffers grow without them.
            uint32_t grown = entries.Capacity();
            context->m_RenderTransforms.SetCapacity(grown);
            context->m_RenderOpacities.SetCapacity(grown);
            context->m_StencilScopes.SetCapacity(grown);
        }
        BeginTraversalCache(context, entries.Capacity());

        qeArray<ClippingNode>& clippers = context->m_StencilClippingNodes;
        uint32_t culled = 0;
        for (RenderEntry& e : entries)
        {
            Node* n = GetNode(scene, e.m_Node);
            UpdateNodeSizeFromFrame(scene, n);
            qeVMath::Matrix4 transform;
            float opacity;
            CalculateNodeTransformAndAlphaCached(scene, n, CALCULATE_NODE_SIZE | CALCULATE_NODE_PIVOT, &transform, &opacity);
            if (!IsNodeRendered(n, opacity) || n->m_IsBone)
            {
                // Only marked here, since removing it would disturb the loop; nothing is pushed
                // for it, which keeps the other buffers aligned with the survivors.
                e.m_RenderKey = CULLED_KEY;
                e.m_Node = 0;
                ++culled;
                continue;
            }
            context->m_RenderTransforms.Push(transform);
            context->m_RenderOpacities.Push(opacity);
            StencilScope* scope = 0;
            if (n->m_ClippingEntry != INVALID_INDEX)
            {
                ClippingNode& c = clippers[n->m_ClippingEntry];
                if (c.m_NodeIndex == n->m_Index)
                {
                    // The visible draw counts as content of the enclosing clipper and takes that
                    // one's child scope, or none at the root. The other entry of the same node
                    // draws the mask.
                    if (e.m_RenderKey == c.m_VisibleRenderKey)
                        scope = c.m_ParentIndex != INVALID_INDEX ? &clippers[c.m_ParentIndex].m_ChildScope : 0;
                    else
                        scope = &c.m_ShapeScope;
                }
                else
                {
                    scope = &c.m_ChildScope;
                }
            }
            context->m_StencilScopes.Push(scope);
        }
        if (culled)
        {
            // The survivors keep their sorted order, matching the buffers above.
            RenderEntry* end = std::remove_if(entries.Begin(), entries.End(),
                                              [](const RenderEntry& e) { return e.m_RenderKey == CULLED_KEY; });
            entries.SetSize((uint32_t)(end - entries.Begin()));
        }
        // Cleared only after the loop, so the bit is still set while sizes and transforms are
        // worked out above.
        scene->m_ResolutionChanged &= ~1u;
        // The pointers lead into context buffers that the next RenderScene call empties and
        // refills, so the callback must not keep them. It is called even when no entry is left.
        if (params.m_RenderNodes)
            params.m_RenderNodes(scene, entries.Begin(), context->m_RenderTransforms.Begin(),
                             context->m_RenderOpacities.Begin(), (const StencilScope**)context->m_StencilScopes.Begin(),
                             entries.Size(), render_context);
    }
}
