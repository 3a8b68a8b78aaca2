// Node transforms: adjust modes and anchors, adjust references, pivots,
// inherited alpha, the traversal cache and screen positions.
#include "test_gui.h"

using namespace qeGui;
using namespace qeGuiTest;
using qeVMath::Matrix4;
using qeVMath::Vector4;

namespace
{
    // A 960 x 640 scene shown in a 1920 x 640 window.
    class GuiWideTest : public GuiTest
    {
    protected:
        void SetUp() override
        {
            // Has to run first: the next line uses the context that the base class sets up.
            GuiTest::SetUp();
            // Makes the two window factors differ: 1920 / 960 = 2 across and 640 / 640 = 1 up.
            // With equal factors, fit, zoom and stretch would all give the same result.
            SetPhysicalResolution(m_Context, 1920, 640);
        }

        // The world transform is requested for its side effect and then dropped: asking for it
        // brings m_LocalTransform and m_AdjustScale up to date. Reading the fields without this
        // call could return values from before the last change.
        Matrix4 Local(HNode node)
        {
            GetNodeWorldTransform(m_Scene, node);
            return N(node)->m_LocalTransform;
        }
    };
}

// Fit takes the smaller factor, 1, and centres the 960 wide scene: (1920 - 960) / 2 = 480. Zoom
// takes the larger, 2, so the height becomes 1280 and the offset (640 - 1280) / 2 = -320. Stretch
// uses both factors and needs no offset.
TEST_F(GuiWideTest, AdjustModesAndAnchors)
{
    struct Case
    {
        AdjustMode mode;
        XAnchor    anchor;
        // With a left anchor, 900 becomes 900 * 2 = 1800. With a right anchor, the distance of 60
        // to the edge doubles: 1920 - 120 = 1800. Fit also places an anchored node by the factor
        // 2, although it keeps its size scale at 1.
        float      x;
        // The expected translation of the local matrix, then the expected adjust scale. An x
        // anchor replaces only the x offset, which is why zoom with a right anchor still has -320
        // in y.
        float      out_x, out_y, scale_x, scale_y;
    } cases[] = {
        {ADJUST_FIT, XANCHOR_NONE, 0, 480, 0, 1, 1},
        {ADJUST_ZOOM, XANCHOR_NONE, 0, 0, -320, 2, 2},
        {ADJUST_STRETCH, XANCHOR_NONE, 0, 0, 0, 2, 1},
        {ADJUST_FIT, XANCHOR_LEFT, 900, 1800, 0, 1, 1},
        {ADJUST_ZOOM, XANCHOR_RIGHT, 900, 1800, -320, 2, 2},
        {ADJUST_STRETCH, XANCHOR_LEFT, 900, 1800, 0, 2, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " anchor " << c.anchor);
        HNode node = Box(c.x, 0);
        SetNodeAdjustMode(m_Scene, node, c.mode);
        SetNodeXAnchor(m_Scene, node, c.anchor);
        // Must come before the checks on m_AdjustScale, which is filled in while the transform is
        // built.
        Matrix4 local = Local(node);
        EXPECT_FLOAT_EQ(c.out_x, local.m_Col[3].x);
        EXPECT_FLOAT_EQ(c.out_y, local.m_Col[3].y);
        EXPECT_FLOAT_EQ(c.scale_x, N(node)->m_AdjustScale.x);
        EXPECT_FLOAT_EQ(c.scale_y, N(node)->m_AdjustScale.y);
        EXPECT_FLOAT_EQ(c.scale_x, local.m_Col[0].x);
        // Each row builds its own node, so no mode or anchor carries over to the next.
        DeleteNode(m_Scene, node, true);
    }
}

// Runs one parent and child pair through the three references in turn. Both nodes ask for zoom, so
// what differs between the parts comes from the reference.
TEST_F(GuiWideTest, AdjustReferences)
{
    HNode parent = Box(0, 0);
    HNode child = ChildOf(parent, 10, 20);
    SetNodeAdjustMode(m_Scene, parent, ADJUST_ZOOM);
    SetNodeAdjustMode(m_Scene, child, ADJUST_ZOOM);

    // Parent: children are left alone and follow their parent's transform.
    SetSceneAdjustReference(m_Scene, ADJUST_REFERENCE_PARENT);
    // The child's own zoom is ignored: its scale stays 1 and its position stays 10. The parent's
    // zoom, scale 2 and offset -320 in y, still reaches it through the world transform: 2 * 10 =
    // 20 and 2 * 20 - 320 = -280.
    Matrix4 local = Local(child);
    EXPECT_FLOAT_EQ(1.0f, N(child)->m_AdjustScale.x);
    EXPECT_FLOAT_EQ(10.0f, local.m_Col[3].x);
    Matrix4 world = GetNodeWorldTransform(m_Scene, child);
    EXPECT_FLOAT_EQ(20.0f, world.m_Col[3].x);
    EXPECT_FLOAT_EQ(40.0f - 320.0f, world.m_Col[3].y);

    // Legacy: the child takes the parent's scale, which is divided back out.
    SetSceneAdjustReference(m_Scene, ADJUST_REFERENCE_LEGACY);
    SetNodePosition(m_Scene, child, V3(10, 20));
    local = Local(child);
    // The child does record the scale 2 here, but its local matrix shows 2 / 2 = 1 and the
    // position 10 * 2 / 2 = 10, so the parent's scale is not applied twice.
    EXPECT_FLOAT_EQ(2.0f, N(child)->m_AdjustScale.x);
    EXPECT_FLOAT_EQ(10.0f, local.m_Col[3].x);
    EXPECT_FLOAT_EQ(1.0f, local.m_Col[0].x);

    // Disabled: nothing depends on the window, and resizes force no rebuild.
    SetSceneAdjustReference(m_Scene, ADJUST_REFERENCE_DISABLED);
    SetNodePosition(m_Scene, parent, V3(5, 6));
    // Without adjustment the position (5, 6) passes through as it is, and the zoom set on the
    // parent has no effect.
    world = GetNodeWorldTransform(m_Scene, parent);
    EXPECT_FLOAT_EQ(5.0f, world.m_Col[3].x);
    EXPECT_FLOAT_EQ(1.0f, N(parent)->m_AdjustScale.x);
    N(parent)->m_LocalTransform.m_Col[3].x = 77.0f;   // a rebuild would overwrite this
    // A resize would change the scale factors if the window still counted. Reading 77 instead of 5
    // afterwards proves that the stored matrix was used and not built again.
    SetPhysicalResolution(m_Context, 640, 640);
    EXPECT_FLOAT_EQ(77.0f, GetNodeWorldTransform(m_Scene, parent).m_Col[3].x);
}

TEST_F(GuiTest, PivotAndSizeShapeTheUnitQuad)
{
    // Takes the window out of the sums, so that the numbers below come from position, size and
    // pivot alone.
    SetSceneAdjustReference(m_Scene, ADJUST_REFERENCE_DISABLED);
    // The pivot will be the upper right corner, so a 100 x 50 box at (200, 100) covers x from 100
    // to 200 and y from 50 to 100.
    HNode box = Box(200, 100, 100, 50);
    HNode text = NewNode(m_Scene, V3(200, 100), V3(100, 50), NODE_TYPE_TEXT, 0);
    SetNodePivot(m_Scene, box, PIVOT_NE);
    SetNodePivot(m_Scene, text, PIVOT_NE);
    const uint32_t flags = CALCULATE_NODE_SIZE | CALCULATE_NODE_PIVOT;
    Matrix4 m;
    CalculateNodeTransform(m_Scene, N(box), flags, &m);
    // Sends two opposite corners of the unit square through the matrix. They carry w = 1 so that
    // the translation applies to them.
    Vector4 low = m * Vector4(0, 0, 0, 1), high = m * Vector4(1, 1, 0, 1);
    EXPECT_FLOAT_EQ(100.0f, low.x);
    EXPECT_FLOAT_EQ(50.0f, low.y);
    EXPECT_FLOAT_EQ(200.0f, high.x);
    EXPECT_FLOAT_EQ(100.0f, high.y);

    // A text node is moved by its pivot like a box, but the size flag alone does not scale it: the
    // x scale stays 1 until CALCULATE_NODE_TEXT_SIZE is added, and then it is 100.
    CalculateNodeTransform(m_Scene, N(text), flags, &m);
    EXPECT_FLOAT_EQ(100.0f, m.m_Col[3].x);
    EXPECT_FLOAT_EQ(50.0f, m.m_Col[3].y);
    EXPECT_FLOAT_EQ(1.0f, m.m_Col[0].x);
    CalculateNodeTransform(m_Scene, N(text), flags | CALCULATE_NODE_TEXT_SIZE, &m);
    EXPECT_FLOAT_EQ(100.0f, m.m_Col[0].x);

    struct Case
    {
        // A plain integer and not the enum, so that the table can also hold 9, which is no pivot
        // and must give a zero offset.
        uint32_t pivot;
        float    x, y;
    } cases[] = {{PIVOT_CENTER, -50, -25}, {PIVOT_N, -50, -50}, {PIVOT_E, -100, -25}, {PIVOT_SE, -100, 0},
                 {PIVOT_S, -50, 0},        {PIVOT_SW, 0, 0},    {PIVOT_W, 0, -25},    {PIVOT_NW, 0, -50},
                 {9, 0, 0}};
    for (const Case& c : cases)
    {
        // The offset leads from the pivot to the lower left corner: for 100 x 50, the centre gives
        // (-50, -25) and the lower left corner itself (0, 0).
        Vector4 offset = GetPivotOffset(c.pivot, 100, 50);
        EXPECT_FLOAT_EQ(c.x, offset.x) << c.pivot;
        EXPECT_FLOAT_EQ(c.y, offset.y) << c.pivot;
    }
}

TEST_F(GuiTest, RotationQuaternionSurvivesUntilEulerChanges)
{
    SetSceneAdjustReference(m_Scene, ADJUST_REFERENCE_DISABLED);
    HNode node = Box();
    // Written straight into the slot, as animations do.
    N(node)->m_Properties[PROPERTY_ROTATION] = Vector4(0, 0, 1, 0);   // 180 degrees about z
    // Writing into the slot bypasses the setters, so the node has to be marked by hand; otherwise
    // the old transform would be returned.
    N(node)->m_DirtyLocal = 1;
    // An unrelated setter must not derive the rotation from the Euler angles again. Those are
    // still zero, so the half turn would be lost and the x axis would point to +1 instead of -1.
    SetNodePosition(m_Scene, node, V3(1, 0));
    EXPECT_NEAR(-1.0f, GetNodeWorldTransform(m_Scene, node).m_Col[0].x, 1e-6f);
    // Once the Euler slot changes, it wins over the quaternion. At 90 degrees the x axis turns
    // onto y: cos 90 = 0 and sin 90 = 1.
    N(node)->m_Properties[PROPERTY_EULER].z = 90.0f;
    N(node)->m_DirtyLocal = 1;
    Matrix4 m = GetNodeWorldTransform(m_Scene, node);
    EXPECT_NEAR(0.0f, m.m_Col[0].x, 1e-6f);
    EXPECT_NEAR(1.0f, m.m_Col[0].y, 1e-6f);
}

// Each node has alpha 0.5, so the result shows how many levels were multiplied: 0.5 for the leaf
// alone, 0.25 with the middle node, 0.125 with the root too. A leaf that does not inherit ends the
// chain, whatever the middle node does.
TEST_F(GuiTest, InheritedAlpha)
{
    HNode root = Box();
    HNode middle = ChildOf(root);
    HNode leaf = ChildOf(middle);
    SetNodeAlpha(m_Scene, root, 0.5f);
    SetNodeAlpha(m_Scene, middle, 0.5f);
    SetNodeAlpha(m_Scene, leaf, 0.5f);
    struct Case
    {
        bool  middle_inherits, leaf_inherits;
        float opacity;
    } cases[] = {{false, false, 0.5f}, {false, true, 0.25f}, {true, true, 0.125f}, {true, false, 0.5f}};
    for (const Case& c : cases)
    {
        SetNodeInheritAlpha(m_Scene, middle, c.middle_inherits);
        SetNodeInheritAlpha(m_Scene, leaf, c.leaf_inherits);
        // A new pass for each row, because the opacity cached for the middle node belongs to the
        // previous row's flags.
        BeginTraversalCache(m_Context, 16);
        Matrix4 m;
        float opacity;
        CalculateNodeTransformAndAlphaCached(m_Scene, N(leaf), 0, &m, &opacity);
        EXPECT_FLOAT_EQ(c.opacity, opacity) << c.middle_inherits << c.leaf_inherits;
    }
}

TEST_F(GuiTest, TraversalCacheIsNotSharedAcrossPasses)
{
    HScene a = m_Scene;
    // A second scene whose nodes take part in passes on the same context. The parents stand at 10
    // and 20 and both children at 1, so 11 and 21 tell which parent was used.
    HScene b = NewScene();
    SetSceneAdjustReference(a, ADJUST_REFERENCE_DISABLED);
    SetSceneAdjustReference(b, ADJUST_REFERENCE_DISABLED);
    HNode pa = NewNode(a, V3(10, 0), V3(1, 1), NODE_TYPE_BOX, 0);
    HNode ca = NewNode(a, V3(1, 0), V3(1, 1), NODE_TYPE_BOX, 0);
    HNode pb = NewNode(b, V3(20, 0), V3(1, 1), NODE_TYPE_BOX, 0);
    HNode cb = NewNode(b, V3(1, 0), V3(1, 1), NODE_TYPE_BOX, 0);
    ASSERT_EQ(RESULT_OK, SetNodeParent(a, ca, pa, false));
    ASSERT_EQ(RESULT_OK, SetNodeParent(b, cb, pb, false));
    Matrix4 m;
    float opacity;
    BeginTraversalCache(m_Context, 16);
    // Gives scene a's parent the first slot, which it still remembers when the next pass begins.
    CalculateNodeTransformAndAlphaCached(a, GetNode(a, ca), 0, &m, &opacity);
    EXPECT_FLOAT_EQ(11.0f, m.m_Col[3].x);
    // The next pass hands out slot 0 again, to scene b's parent.
    BeginTraversalCache(m_Context, 16);
    // Slot 0 still holds what the first pass stored. Taking it as valid would give 11 here instead
    // of 21.
    CalculateNodeTransformAndAlphaCached(b, GetNode(b, cb), 0, &m, &opacity);
    EXPECT_FLOAT_EQ(21.0f, m.m_Col[3].x);
    // The reverse case: scene a's parent remembers slot 0, but in this pass that slot belongs to
    // scene b's parent. It has to notice this and take a new slot, or the result would be 21.
    CalculateNodeTransformAndAlphaCached(a, GetNode(a, ca), 0, &m, &opacity);
    EXPECT_FLOAT_EQ(11.0f, m.m_Col[3].x);
    // Within a pass the parent is computed once: a cached slot is reused.
    EXPECT_EQ(0, GetNode(b, pb)->m_ParentCacheSlot);
    // The second slot of this pass, which confirms that the remembered 0 was given up.
    EXPECT_EQ(1, GetNode(a, pa)->m_ParentCacheSlot);
}

// Placing a node at a screen position and building its transform gives the
// position back, for every adjust reference, adjust mode and anchor, at root
// level and under a moved, scaled and rotated parent, with a safe area.
TEST_F(GuiTest, ScreenToLocalRoundTrip)
{
    // The factors are 1920 / 960 = 2 and 1000 / 640 = 1.5625. They differ, so each adjust mode
    // needs its own inverse.
    SetPhysicalResolution(m_Context, 1920, 1000);
    // Four different insets, so that swapping two sides would show up in the result.
    SetSafeArea(m_Context, SAFE_AREA_BOTH, 1920, 1000, 30, 12, 50, 8);
    const AdjustReference references[] = {ADJUST_REFERENCE_PARENT, ADJUST_REFERENCE_LEGACY, ADJUST_REFERENCE_DISABLED};
    const AdjustMode modes[] = {ADJUST_FIT, ADJUST_ZOOM, ADJUST_STRETCH};
    const XAnchor x_anchors[] = {XANCHOR_NONE, XANCHOR_LEFT, XANCHOR_RIGHT};
    const YAnchor y_anchors[] = {YANCHOR_NONE, YANCHOR_TOP, YANCHOR_BOTTOM};
    const qeVMath::Vector3 screen(700.0f, 333.0f, 2.0f);
    for (AdjustReference reference : references)
        for (AdjustMode mode : modes)
            for (XAnchor x_anchor : x_anchors)
                for (YAnchor y_anchor : y_anchors)
                    for (int parented = 0; parented < 2; ++parented)
                    {
                        SCOPED_TRACE(testing::Message() << "reference " << reference << " mode " << mode << " anchors "
                                                        << x_anchor << "," << y_anchor << " parent " << parented);
                        // Each combination starts with an empty scene, so nodes do not pile up
                        // over the 162 rounds.
                        ClearNodes(m_Scene);
                        SetSceneAdjustReference(m_Scene, reference);
                        HNode parent = Box(120, 80);
                        SetNodeAdjustMode(m_Scene, parent, ADJUST_ZOOM);
                        SetNodeProperty(m_Scene, parent, PROPERTY_EULER, Vector4(0, 0, 30, 0));
                        // Uneven scale together with the 30 degree turn makes the order of the
                        // steps matter: undoing the parent's scale and rotation the wrong way
                        // round would miss the target.
                        SetNodeProperty(m_Scene, parent, PROPERTY_SCALE, Vector4(1.5f, 0.5f, 1, 0));
                        HNode node = Box(0, 0);
                        SetNodeAdjustMode(m_Scene, node, mode);
                        SetNodeXAnchor(m_Scene, node, x_anchor);
                        SetNodeYAnchor(m_Scene, node, y_anchor);
                        // The parent is created in every round but attached only in half of them,
                        // so the root level rounds run with the same nodes.
                        if (parented)
                        {
                            ASSERT_EQ(RESULT_OK, SetNodeParent(m_Scene, node, parent, false));
                        }
                        // Comes last on purpose: the local position it works out depends on the
                        // reference, mode, anchors and parent, and changing one of these
                        // afterwards would move the node away from the point.
                        SetScreenPosition(m_Scene, node, screen);
                        Matrix4 world = GetNodeWorldTransform(m_Scene, node);
                        // The tolerance covers float rounding on the way to local space and back.
                        EXPECT_NEAR(screen.x, world.m_Col[3].x, 1e-3f);
                        EXPECT_NEAR(screen.y, world.m_Col[3].y, 1e-3f);
                        EXPECT_NEAR(screen.z, world.m_Col[3].z, 1e-3f);
                    }
}
