// Node transforms: local transforms from the properties, the fit of the
// scene's reference size into the window (adjust modes, anchors, safe area),
// pivots and sizes, world transforms with inherited opacity and the
// per-render traversal cache, and screen positions back to node positions.
#include "gui_private.h"

#include <qesdk/ylib/assert.h>

#include <string.h>

namespace qeGui
{
    using qeVMath::Matrix4;
    using qeVMath::Vector3;
    using qeVMath::Vector4;

    // Points into the scene's node array, or is 0 for a root, whose m_ParentIndex is
    // INVALID_INDEX.
    static Node* ParentOf(HScene scene, const Node* node)
    {
        return node->m_ParentIndex == INVALID_INDEX ? 0 : &scene->m_Nodes[node->m_ParentIndex];
    }

    // Ratio of safe area to reference size on each axis: a 640x960 reference in a 1280x960 safe
    // area gives (2, 1).
    static Vector4 SceneReferenceScale(HScene scene)
    {
        // A scene without a reference size (0) is shown unscaled.
        float rx = scene->m_Width ? (float)scene->m_SafeAreaWidth / (float)scene->m_Width : 1.0f;
        float ry = scene->m_Height ? (float)scene->m_SafeAreaHeight / (float)scene->m_Height : 1.0f;
        return Vector4(rx, ry, 1.0f, 1.0f);
    }

    // Gives the scale a node adjusts against. Outside ADJUST_REFERENCE_PARENT mode a child takes
    // the m_AdjustScale its parent ended up with, so the parent must be refreshed first; a root or
    // a null node takes the scene's ratio.
    Vector4 GetReferenceScale(HScene scene, const Node* node)
    {
        if (scene->m_AdjustReference != ADJUST_REFERENCE_PARENT && node && node->m_ParentIndex != INVALID_INDEX)
        {
            const Node* parent = &scene->m_Nodes[node->m_ParentIndex];
            return Vector4(parent->m_AdjustScale.x, parent->m_AdjustScale.y, 1.0f, 1.0f);
        }
        return SceneReferenceScale(scene);
    }

    // For a ratio of (2, 1), ADJUST_FIT gives (1, 1) so the whole area stays inside, ADJUST_ZOOM
    // gives (2, 2) so it covers the window, and other modes keep (2, 1) and stretch.
    Vector4 ApplyAdjustMode(float scale_x, float scale_y, uint32_t adjust_mode)
    {
        if (adjust_mode == ADJUST_FIT)
        {
            float s = scale_x < scale_y ? scale_x : scale_y;
            return Vector4(s, s, 1.0f, 1.0f);
        }
        if (adjust_mode == ADJUST_ZOOM)
        {
            float s = scale_x > scale_y ? scale_x : scale_y;
            return Vector4(s, s, 1.0f, 1.0f);
        }
        return Vector4(scale_x, scale_y, 1.0f, 1.0f);
    }

    // The offset that centres the scaled reference area in the usable area.
    static void CentringOffset(HScene scene, float sx, float sy, float* ox, float* oy)
    {
        *ox = ((float)scene->m_SafeAreaWidth - (float)scene->m_Width * sx) * 0.5f + scene->m_SafeAreaOffsetX;
        *oy = ((float)scene->m_SafeAreaHeight - (float)scene->m_Height * sy) * 0.5f + scene->m_SafeAreaOffsetY;
    }

    // Scales and offsets a position, with r the raw ratio and s the ratio after the adjust mode.
    // With r = (2, 1), ADJUST_FIT, a 640 wide reference, a 1280 wide safe area and no safe area
    // offset, a root at x = 100 lands at 100 * 1 + (1280 - 640) / 2 = 420; anchored left it lands
    // at 100 * 2 = 200. Only roots get an offset, as children move with their parent.
    void AdjustPosScale(HScene scene, Node* node, const Vector4& r, Vector4* position, Vector4* adjust)
    {
        bool has_parent = node->m_ParentIndex != INVALID_INDEX;
        // The parent's world transform already carries the scale in this mode; applying it here
        // would count it twice.
        if (scene->m_AdjustReference == ADJUST_REFERENCE_PARENT && has_parent)
            return;
        Vector4 s = ApplyAdjustMode(r.x, r.y, node->m_AdjustMode);
        float ox = 0.0f, oy = 0.0f;
        if (!has_parent)
            CentringOffset(scene, s.x, s.y, &ox, &oy);
        float x = position->x * s.x;
        float y = position->y * s.y;
        // An anchored axis uses the raw ratio and no centring, which keeps the node at the same
        // fraction of the window whatever the adjust mode.
        if (node->m_XAnchor == XANCHOR_LEFT || node->m_XAnchor == XANCHOR_RIGHT)
        {
            x = position->x * r.x;
            ox = has_parent ? 0.0f : scene->m_SafeAreaOffsetX;
        }
        if (node->m_YAnchor == YANCHOR_TOP || node->m_YAnchor == YANCHOR_BOTTOM)
        {
            y = position->y * r.y;
            oy = has_parent ? 0.0f : scene->m_SafeAreaOffsetY;
        }
        position->x = x + ox;
        position->y = y + oy;
        // The node's size follows the adjust mode even on an anchored axis. The product builds on
        // what the caller put in adjust.
        adjust->x *= s.x;
        adjust->y *= s.y;
    }

    // Records the angles it converted, so the next comparison with PROPERTY_PREVIOUS_EULER finds
    // no change.
    void UpdateRotationFromEuler(Node* node)
    {
        Vector4 euler = node->m_Properties[PROPERTY_EULER];
        node->m_Properties[PROPERTY_PREVIOUS_EULER] = euler;
        qeVMath::Quat q = qeVMath::MakeQuatFromEulerDegrees(euler.x, euler.y, euler.z);
        node->m_Properties[PROPERTY_ROTATION] = Vector4(q.x, q.y, q.z, q.w);
    }

    // A rotation written directly as a quaternion survives until the euler angles themselves
    // change.
    void UpdateRotationFromEulerIfChanged(Node* node)
    {
        // Bit patterns, so that 0 and -0 differ as the euler setter wrote them.
        if (memcmp(&node->m_Properties[PROPERTY_EULER], &node->m_Properties[PROPERTY_PREVIOUS_EULER], sizeof(float) * 3) != 0)
            UpdateRotationFromEuler(node);
    }

    // Rebuilds the local matrix from the properties and the reference scale. Pivot and size are
    // left out, because children multiply onto this matrix and must not inherit them.
    void UpdateLocalTransform(HScene scene, Node* node)
    {
        UpdateRotationFromEulerIfChanged(node);
        Vector4 p = node->m_Properties[PROPERTY_POSITION];
        Vector4 s = node->m_Properties[PROPERTY_SCALE];
        // Reset first, since AdjustPosScale multiplies into it; otherwise the scale would compound
        // with every rebuild. It stays 1 when no adjustment applies.
        node->m_AdjustScale = Vector4(1.0f);
        Vector4 r(1.0f);
        bool has_parent = node->m_ParentIndex != INVALID_INDEX;
        if (scene->m_AdjustReference != ADJUST_REFERENCE_DISABLED)
        {
            r = GetReferenceScale(scene, node);
            AdjustPosScale(scene, node, r, &p, &node->m_AdjustScale);
        }
        const Vector4& a = node->m_AdjustScale;
        const Vector4& q = node->m_Properties[PROPERTY_ROTATION];
        Matrix4 rotation = qeVMath::MakeMatrix4FromQuat(qeVMath::Quat(q.x, q.y, q.z, q.w));
        Matrix4& m = node->m_LocalTransform;
        // Scaling the rotation's columns applies the scale before the rotation, along the node's
        // own axes.
        m.m_Col[0] = rotation.m_Col[0] * (s.x * a.x);
        m.m_Col[1] = rotation.m_Col[1] * (s.y * a.y);
        m.m_Col[2] = rotation.m_Col[2] * (s.z * a.z);
        m.m_Col[0].w = m.m_Col[1].w = m.m_Col[2].w = 0.0f;
        m.m_Col[3] = Vector4(p.x, p.y, p.z, 1.0f);
        // The parent's matrix already contains r, so it is divided out of the x and y rows. Under
        // a parent scaled (2, 1), a fitted child at x = 100 is stored at 50, and the parent's
        // factor of 2 brings it back to 100.
        if (scene->m_AdjustReference == ADJUST_REFERENCE_LEGACY && has_parent)
        {
            float ix = 1.0f / r.x, iy = 1.0f / r.y;
            for (uint32_t c = 0; c < 4; ++c)
            {
                m.m_Col[c].x *= ix;
                m.m_Col[c].y *= iy;
            }
        }
        node->m_DirtyLocal = 0;
    }

    // Offset from the pivot to the lower left corner: a 200x100 node with pivot N gives (-100,
    // -100).
    Vector4 GetPivotOffset(uint32_t pivot, float w, float h)
    {
        // Indexed by the pivot constant, so the rows must keep the order of the PIVOT_ values.
        static const float OFFSETS[9][2] = {
            {-0.5f, -0.5f}, // center
            {-0.5f, -1.0f}, // N
            {-1.0f, -1.0f}, // NE
            {-1.0f, -0.5f}, // E
            {-1.0f, 0.0f},  // SE
            {-0.5f, 0.0f},  // S
            {0.0f, 0.0f},   // SW
            {0.0f, -0.5f},  // W
            {0.0f, -1.0f},  // NW
        };
        if (pivot > PIVOT_NW)
            return Vector4(0.0f, 0.0f, 0.0f, 1.0f);
        return Vector4(OFFSETS[pivot][0] * w, OFFSETS[pivot][1] * h, 0.0f, 1.0f);
    }

    // Moves the origin from the pivot to the corner, then stretches the axes so that the unit
    // square covers the node. Without CALCULATE_NODE_SIZE the pivot offset is that of a 1x1 node.
    void ApplyPivotAndSize(const Node* node, uint32_t flags, Matrix4* m)
    {
        float w = 1.0f, h = 1.0f;
        if (flags & CALCULATE_NODE_SIZE)
        {
            w = node->m_Properties[PROPERTY_SIZE].x;
            h = node->m_Properties[PROPERTY_SIZE].y;
        }
        if (flags & CALCULATE_NODE_PIVOT)
        {
            Vector4 offset = GetPivotOffset(node->m_Pivot, w, h);
            // Must come before the columns are multiplied by the size: the offset already contains
            // w and h, so scaling first would apply them twice.
            m->m_Col[3] = m->m_Col[3] + m->m_Col[0] * offset.x + m->m_Col[1] * offset.y;
        }
        // A text node's pivot uses its size, but its axes are stretched only when
        // CALCULATE_NODE_TEXT_SIZE is set too.
        if ((flags & CALCULATE_NODE_SIZE) &&
            !(node->m_NodeType == NODE_TYPE_TEXT && !(flags & CALCULATE_NODE_TEXT_SIZE)))
        {
            m->m_Col[0] = m->m_Col[0] * w;
            m->m_Col[1] = m->m_Col[1] * h;
        }
    }

    // Rebuilds the local transform when it is stale; true when it did.
    static bool RefreshNode(HScene scene, Node* node)
    {
        // While bit 0 of m_ResolutionChanged is set, every call rebuilds, dirty or not, unless
        // adjustment is disabled and the window has no influence.
        bool resolution = (scene->m_ResolutionChanged & 1) && scene->m_AdjustReference != ADJUST_REFERENCE_DISABLED;
        if (!node->m_DirtyLocal && !resolution)
            return false;
        UpdateLocalTransform(scene, node);
        return true;
    }

    // World transform of a node as its children see it, without pivot and size. The recursion goes
    // to the root first, because a child's refresh reads its parent's fresh m_AdjustScale.
    void CalculateParentNodeTransform(HScene scene, Node* node, Matrix4* out)
    {
        Node* parent = ParentOf(scene, node);
        Matrix4 p;
        if (parent)
            CalculateParentNodeTransform(scene, parent, &p);
        RefreshNode(scene, node);
        *out = parent ? p * node->m_LocalTransform : node->m_LocalTransform;
    }

    void CalculateNodeTransform(HScene scene, Node* node, uint32_t flags, Matrix4* out)
    {
        Node* parent = ParentOf(scene, node);
        Matrix4 p;
        if (parent)
            CalculateParentNodeTransform(scene, parent, &p);
        RefreshNode(scene, node);
        // Works on a copy, so pivot and size never reach the stored local transform.
        Matrix4 w = node->m_LocalTransform;
        ApplyPivotAndSize(node, flags, &w);
        *out = parent ? p * w : w;
    }

    // Call before each traversal, with a count that covers the nodes it may visit. The new stamp
    // invalidates all slots at once without touching the nodes; after 65534 it returns to 0.
    void BeginTraversalCache(HContext context, uint32_t node_count)
    {
        if (context->m_ParentCache.Capacity() < node_count)
            context->m_ParentCache.SetCapacity(node_count);
        context->m_ParentCache.SetSize(context->m_ParentCache.Capacity());
        context->m_ParentCacheUsed = 0;
        // 0xffff is the stamp of a node never cached, so it is skipped.
        context->m_ParentCacheStamp = (uint16_t)((context->m_ParentCacheStamp + 1) % 0xffff);
    }

    // Caches one transform and opacity per visited node, so siblings share the work done for their
    // parent.
    void CalculateParentNodeTransformAndAlphaCached(HScene scene, Node* node, Matrix4* out, float* out_opacity)
    {
        Context* context = scene->m_Context;
        bool hit = node->m_ParentCacheSlotStamp == context->m_ParentCacheStamp;
        if (!hit)
        {
            node->m_ParentCacheSlotStamp = context->m_ParentCacheStamp;
            node->m_ParentCacheSlot = context->m_ParentCacheUsed++;
        }
        QE_ASSERT(node->m_ParentCacheSlot < context->m_ParentCache.Size());
        // The reference stays valid through the recursion, which takes slots but never resizes the
        // array.
        TraversalCacheEntry& entry = context->m_ParentCache[node->m_ParentCacheSlot];

        // Ancestors are walked even on a hit, so that stale ones are refreshed before this node
        // reads their adjust scale.
        Node* parent = ParentOf(scene, node);
        Matrix4 p;
        float parent_opacity = 1.0f;
        if (parent)
            CalculateParentNodeTransformAndAlphaCached(scene, parent, &p, &parent_opacity);
        bool refreshed = RefreshNode(scene, node);
        // A node rebuilt since it was cached is computed again into the same slot.
        if (hit && !refreshed)
        {
            *out = entry.m_Transform;
            *out_opacity = entry.m_Opacity;
            return;
        }
        Matrix4 w = node->m_LocalTransform;
        // With m_InheritAlpha an alpha of 0.5 under a parent opacity of 0.5 gives 0.25; without it
        // the node keeps 0.5 and passes that on.
        float opacity = node->m_Properties[PROPERTY_COLOR].w;
        if (parent)
        {
            w = p * w;
            if (node->m_InheritAlpha)
                opacity *= parent_opacity;
        }
        entry.m_Transform = w;
        entry.m_Opacity = opacity;
        *out = w;
        *out_opacity = opacity;
    }

    // The node's own result is not cached, since it depends on the flags; its parent chain is.
    void CalculateNodeTransformAndAlphaCached(HScene scene, Node* node, uint32_t flags, Matrix4* out, float* out_opacity)
    {
        Node* parent = ParentOf(scene, node);
        Matrix4 p;
        float parent_opacity = 1.0f;
        if (parent)
            CalculateParentNodeTransformAndAlphaCached(scene, parent, &p, &parent_opacity);
        RefreshNode(scene, node);
        Matrix4 w = node->m_LocalTransform;
        ApplyPivotAndSize(node, flags, &w);
        float opacity = node->m_Properties[PROPERTY_COLOR].w;
        if (parent)
        {
            w = p * w;
            if (node->m_InheritAlpha)
                opacity *= parent_opacity;
        }
        *out = w;
        *out_opacity = opacity;
    }

    // Flags of 0 leave out pivot and size, so the translation is the pivot point's position.
    Matrix4 GetNodeWorldTransform(HScene scene, HNode node)
    {
        Matrix4 m;
        CalculateNodeTransform(scene, GetNode(scene, node), 0, &m);
        return m;
    }

    // Inverts AdjustPosScale and the parent's transform. In the example there, a root at screen x
    // = 420 gives (420 - 320) / 1 = 100, and a left anchored one at 200 gives 200 / 2 = 100. The
    // parent is a separate argument, so the node need not be attached to it.
    Vector3 ScreenToLocalPosition(HScene scene, Node* node, Node* parent, const Vector3& q)
    {
        float e, d, z, ax, ay, sx, sy, ox = 0.0f, oy = 0.0f;
        if (parent)
        {
            Matrix4 m;
            // Also refreshes the parent, whose m_AdjustScale is read below.
            CalculateNodeTransform(scene, parent, 0, &m);
            Vector4 v = qeVMath::InvertMatrix4(m) * Vector4(q, 1.0f);
            // In these two modes a child's position is stored unadjusted in the parent's space, so
            // the inverse is already the answer.
            if (scene->m_AdjustReference == ADJUST_REFERENCE_DISABLED || scene->m_AdjustReference == ADJUST_REFERENCE_PARENT)
                return Vector3(v.x, v.y, v.z);
            const Vector4& a = parent->m_AdjustScale;
            ax = a.x;
            ay = a.y;
            Vector4 s = ApplyAdjustMode(ax, ay, node->m_AdjustMode);
            sx = s.x;
            sy = s.y;
            // Undoes the division by the parent's scale that UpdateLocalTransform applies to
            // children.
            e = v.x * a.x;
            d = v.y * a.y;
            z = v.z * a.z;
        }
        else
        {
            if (scene->m_AdjustReference == ADJUST_REFERENCE_DISABLED)
                return q;
            e = q.x;
            d = q.y;
            z = q.z;
            Vector4 r = SceneReferenceScale(scene);
            ax = r.x;
            ay = r.y;
            Vector4 s = ApplyAdjustMode(ax, ay, node->m_AdjustMode);
            sx = s.x;
            sy = s.y;
            CentringOffset(scene, sx, sy, &ox, &oy);
        }
        float x, y;
        if (node->m_XAnchor != XANCHOR_NONE)
            x = (e - (parent ? 0.0f : scene->m_SafeAreaOffsetX)) / ax;
        else
            x = (e - ox) / sx;
        if (node->m_YAnchor != YANCHOR_NONE)
            y = (d - (parent ? 0.0f : scene->m_SafeAreaOffsetY)) / ay;
        else
            y = (d - oy) / sy;
        return Vector3(x, y, z);
    }

    Vector3 ScreenToLocalPosition(HScene scene, HNode node, const Vector3& screen)
    {
        Node* n = GetNode(scene, node);
        return ScreenToLocalPosition(scene, n, ParentOf(scene, n), screen);
    }

    // Only this node turns dirty: children's local transforms depend on its adjust scale, not on
    // its position.
    void SetScreenPosition(HScene scene, Node* node, Node* parent, const Vector3& screen)
    {
        Vector3 position = ScreenToLocalPosition(scene, node, parent, screen);
        node->m_Properties[PROPERTY_POSITION] = Vector4(position, 1.0f);
        node->m_DirtyLocal = 1;
    }

    void SetScreenPosition(HScene scene, HNode node, const Vector3& screen)
    {
        Node* n = GetNode(scene, node);
        SetScreenPosition(scene, n, ParentOf(scene, n), screen);
    }

    // Walks siblings through m_NextIndex and descends through m_FirstChild; INVALID_INDEX ends
    // both chains.
    static void SetDirtyLocalChildren(HScene scene, Node* node)
    {
        uint16_t child = node->m_FirstChild;
        while (child != INVALID_INDEX)
        {
            Node* c = &scene->m_Nodes[child];
            c->m_DirtyLocal = 1;
            if (c->m_FirstChild != INVALID_INDEX)
                SetDirtyLocalChildren(scene, c);
            child = c->m_NextIndex;
        }
    }

    // For changes that alter a node's adjust scale, because descendants have that scale built into
    // their own local transforms.
    void SetDirtyLocalRecursive(HScene scene, HNode node)
    {
        Node* n = GetNode(scene, node);
        n->m_DirtyLocal = 1;
        SetDirtyLocalChildren(scene, n);
    }
}
