// Node properties and settings: rotation and euler, names, flags, enabled
// subtrees, custom properties and the reset point.
#include "test_gui.h"

#include <math.h>
#include <string.h>

#include <qetest/log_capture.h>

using namespace qeGui;
using namespace qeGuiTest;
using qeVMath::Vector4;

TEST_F(GuiTest, EulerAndRotationStayInStep)
{
    HNode node = Box();
    SetNodeProperty(m_Scene, node, PROPERTY_EULER, Vector4(0, 0, 90, 0));
    // Writing the euler angles has to update the rotation as well. A quaternion holds the half
    // angle: for 90 degrees about z, z and w are the sine and cosine of 45 degrees, both the
    // square root of 0.5.
    Vector4 q = GetNodePropertyHash(m_Scene, node, qeHashString64("rotation"));
    float h = sqrtf(0.5f);
    EXPECT_NEAR(0.0f, q.x, 1e-5f);
    EXPECT_NEAR(0.0f, q.y, 1e-5f);
    EXPECT_NEAR(h, q.z, 1e-5f);
    EXPECT_NEAR(h, q.w, 1e-5f);

    // The other direction: the identity rotation must bring the stored angles back from 90 to 0.
    SetNodeProperty(m_Scene, node, PROPERTY_ROTATION, Vector4(0, 0, 0, 1));
    Vector4 euler = GetNodeProperty(m_Scene, node, PROPERTY_EULER);
    EXPECT_EQ(0.0f, euler.x);
    EXPECT_EQ(0.0f, euler.y);
    EXPECT_EQ(0.0f, euler.z);
    EXPECT_EQ(0.0f, euler.w);
}

TEST_F(GuiTest, PropertiesByName)
{
    HNode node = Box();
    SetNodeProperty(m_Scene, node, PROPERTY_SCALE, Vector4(1, 2, 3, 0));
    SetNodePieFillAngle(m_Scene, node, 45.0f);
    SetNodeTextTracking(m_Scene, node, 0.25f);
    struct Case
    {
        const char* name;
        Vector4     expected;
    } cases[] = {
        {"scale.y", Vector4(2.0f)},
        {"scale", Vector4(1, 2, 3, 0)},
        {"fill_angle", Vector4(45.0f)},
        {"tracking", Vector4(0.25f)},
        {"color.w", Vector4(1.0f)},
        {"slice9", Vector4(0.0f)},
    };
    // Reads a single component, whole vectors and settings that are one float, all through the
    // same two calls.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Stops at a name that cannot be read, as comparing its value would only add noise.
        ASSERT_TRUE(IsNodePropertyHash(m_Scene, node, qeHashString64(c.name)));
        Vector4 v = GetNodePropertyHash(m_Scene, node, qeHashString64(c.name));
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(c.expected[i], v[i]);
    }

    // "slice" is only the whole-property name of slot 7, never a readable name.
    EXPECT_FALSE(IsNodePropertyHash(m_Scene, node, qeHashString64("slice")));
    qeTest::LogCapture log;
    // An unreadable name yields a zero vector and a log line, so a caller who needs to tell it
    // from a real zero has to ask IsNodePropertyHash first.
    Vector4 v = GetNodePropertyHash(m_Scene, node, qeHashString64("slice"));
    EXPECT_EQ(0.0f, v.x + v.y + v.z + v.w);
    EXPECT_TRUE(log.Contains("ERROR:GUI: Property 'slice' not found"));

    EXPECT_EQ(qeHashString64("shadow"), GetPropertyHash(PROPERTY_SHADOW));
    // A slot without a whole-property name gives 0. That says nothing about reading it by name:
    // "slice9" was read just above.
    EXPECT_EQ(0u, GetPropertyHash(PROPERTY_SLICE9));
    EXPECT_EQ(0u, GetPropertyHash(PROPERTY_EULER));
}

TEST_F(GuiTest, FlagSettersTouchOnlyTheirBits)
{
    HNode node = Box();
    // Kept for the XOR below, which leaves a 1 at each bit the four setters changed.
    uint32_t before = N(node)->m_Flags;
    SetNodeBlendMode(m_Scene, node, BLEND_MODE_SCREEN);
    SetNodePivot(m_Scene, node, PIVOT_NW);
    SetNodeClippingMode(m_Scene, node, CLIPPING_MODE_STENCIL);
    SetNodeInheritAlpha(m_Scene, node, true);
    EXPECT_EQ(BLEND_MODE_SCREEN, GetNodeBlendMode(m_Scene, node));
    EXPECT_EQ(PIVOT_NW, GetNodePivot(m_Scene, node));
    EXPECT_EQ(CLIPPING_MODE_STENCIL, GetNodeClippingMode(m_Scene, node));
    EXPECT_TRUE(GetNodeInheritAlpha(m_Scene, node));
    uint32_t changed = N(node)->m_Flags ^ before;
    // The setters may change bits 0 to 3, 12 to 15, 23, 24 and 25 and no others. A setter with a
    // wrong mask or shift shows up as a bit outside this set.
    EXPECT_EQ(0u, changed & ~((0xfu) | (0xfu << 12) | (0x3u << 24) | (1u << 23)));
    EXPECT_EQ(NODE_TYPE_BOX, GetNodeType(m_Scene, node));
    // The two top bits have to stay clear.
    EXPECT_EQ(0u, N(node)->m_Flags >> 30);
}

TEST_F(GuiTest, PerimeterVerticesKeepTheSavedStateBit)
{
    HNode node = Box();
    SaveNodeState(m_Scene, node);
    // Bit 31 is set on purpose. It does not belong to the count, so it must be dropped, leaving 5,
    // without touching the saved-state flag.
    SetNodePerimeterVertices(m_Scene, node, 0x80000005u);
    EXPECT_EQ(5u, GetNodePerimeterVertices(m_Scene, node));
    EXPECT_EQ(1u, N(node)->m_HasSavedState);
}

TEST_F(GuiTest, DisabledParentDisablesTheSubtree)
{
    HNode parent = Box();
    HNode child = ChildOf(parent);
    HNode grandchild = ChildOf(child);
    SetNodeEnabled(m_Scene, parent, false);
    // With true the answer takes the ancestors into account, with false only the node's own flag.
    // Disabling a parent therefore leaves the flags of its children as they were.
    EXPECT_FALSE(IsNodeEnabled(m_Scene, grandchild, true));
    EXPECT_TRUE(IsNodeEnabled(m_Scene, grandchild, false));
    EXPECT_TRUE(IsNodeEnabled(m_Scene, child, false));

    GetNodeWorldTransform(m_Scene, grandchild);   // clears the dirty bits
    EXPECT_EQ(0u, N(grandchild)->m_DirtyLocal);
    SetNodeEnabled(m_Scene, parent, true);
    EXPECT_TRUE(IsNodeEnabled(m_Scene, grandchild, true));
    // Enabling the parent marks the whole subtree, down to the grandchild, so that the next world
    // transform is worked out anew.
    EXPECT_EQ(1u, N(child)->m_DirtyLocal);
    EXPECT_EQ(1u, N(grandchild)->m_DirtyLocal);
}

TEST_F(GuiTest, AutomaticSizeTakesTheNamedTextureSize)
{
    HNode box = Box(0, 0, 5, 5);
    HNode particles = NewNode(m_Scene, V3(0, 0), V3(5, 5), NODE_TYPE_PARTICLEFX, 0);
    int texture;
    ASSERT_EQ(RESULT_OK, AddTexture(m_Scene, qeHashString64("atlas"), &texture, NODE_TEXTURE_TYPE_TEXTURE, 64, 32));
    ASSERT_EQ(RESULT_OK, SetNodeTexture(m_Scene, box, "atlas"));
    // Written directly, so that the particle node names the same texture without going through
    // SetNodeTexture.
    N(particles)->m_TextureHash = qeHashString64("atlas");
    SetNodeSizeMode(m_Scene, box, SIZE_MODE_AUTO);
    SetNodeSizeMode(m_Scene, particles, SIZE_MODE_AUTO);
    // The size is taken when the mode is set; no update is needed in between.
    EXPECT_FLOAT_EQ(64.0f, GetNodeSize(m_Scene, box).x);
    EXPECT_FLOAT_EQ(32.0f, GetNodeSize(m_Scene, box).y);
    // A particle node keeps its 5 although it names the texture and its mode reads back as
    // automatic.
    EXPECT_FLOAT_EQ(5.0f, GetNodeSize(m_Scene, particles).x);
    EXPECT_EQ(SIZE_MODE_AUTO, GetNodeSizeMode(m_Scene, particles));
}

TEST_F(GuiTest, ResetNodesRestoresTheSavedState)
{
    HNode node = Box(1, 2);
    SetNodeBlendMode(m_Scene, node, BLEND_MODE_ADD);
    // This is the reset point: the ADD set before it has to come back, and all changes after it
    // have to go.
    SaveNodeState(m_Scene, node);
    SetNodeEnabled(m_Scene, node, false);
    SetNodeVisible(m_Scene, node, false);
    SetNodeBlendMode(m_Scene, node, BLEND_MODE_MULT);
    SetNodePosition(m_Scene, node, V3(50, 60));
    // Works out the transform for 50, 60 and so clears the dirty bits. Without this the last check
    // would pass even if the reset forgot to mark the node dirty.
    GetNodeWorldTransform(m_Scene, node);
    // Static, because only a lambda without captures converts to a plain function pointer, and
    // such a lambda can still reach a static.
    static int s_Calls;
    s_Calls = 0;
    Animation animation = {};
    animation.m_Node = node;
    animation.m_AnimationComplete = [](HScene, HNode, bool, void*, void*) { ++s_Calls; };
    // Put into the array by hand, with nothing but a completion callback, to see what a reset does
    // with it.
    m_Scene->m_Animations.Push(animation);

    ResetNodes(m_Scene);
    EXPECT_TRUE(IsNodeEnabled(m_Scene, node, false));
    EXPECT_TRUE(GetNodeVisible(m_Scene, node));
    EXPECT_EQ(BLEND_MODE_ADD, GetNodeBlendMode(m_Scene, node));
    EXPECT_FLOAT_EQ(1.0f, GetNodePosition(m_Scene, node).x);
    EXPECT_EQ(0u, m_Scene->m_Animations.Size());
    // A reset drops animations without reporting them, unlike deleting a node.
    EXPECT_EQ(0, s_Calls);
    // The restored position reaches the transform.
    SetSceneAdjustReference(m_Scene, ADJUST_REFERENCE_DISABLED);
    // Column 3 of the matrix is the translation.
    EXPECT_FLOAT_EQ(1.0f, GetNodeWorldTransform(m_Scene, node).m_Col[3].x);
}

TEST_F(GuiTest, CustomProperties)
{
    HNode node = Box();
    // The ids are given as 30, 10, 20, out of order, so lookups must not rely on the caller having
    // sorted them.
    CustomProperty entries[3];
    memset(entries, 0, sizeof(entries));
    entries[0].m_Id = 30;
    entries[0].m_Value.m_Type = CustomPropertyValue::TYPE_NUMBER;
    entries[0].m_Value.m_Number = 1.5f;
    entries[1].m_Id = 10;
    entries[1].m_Value.m_Type = CustomPropertyValue::TYPE_TEXT;
    entries[1].m_Value.m_Text = strdup("first");
    entries[2].m_Id = 20;
    entries[2].m_Value.m_Type = CustomPropertyValue::TYPE_HASH;
    entries[2].m_Value.m_Hash = 99;
    ASSERT_EQ(RESULT_OK, SetNodeCustomProperties(m_Scene, node, entries, 3));

    CustomPropertyValue value;
    ASSERT_EQ(RESULT_OK, GetNodeCustomProperty(m_Scene, node, 30, &value));
    EXPECT_FLOAT_EQ(1.5f, value.m_Number);
    // 15 lies between two ids that exist, so a search that settles for the nearest entry would be
    // caught.
    EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, GetNodeCustomProperty(m_Scene, node, 15, &value));

    // A value of another type changes nothing.
    CustomPropertyValue wrong = {};
    wrong.m_Type = CustomPropertyValue::TYPE_NUMBER;
    wrong.m_Number = 7.0f;
    // The type of an entry is fixed when the set is made. The reads below check that neither the
    // type nor the 99 has changed.
    EXPECT_EQ(RESULT_WRONG_TYPE, SetNodeCustomProperty(m_Scene, node, 20, &wrong));
    ASSERT_EQ(RESULT_OK, GetNodeCustomProperty(m_Scene, node, 20, &value));
    EXPECT_EQ(CustomPropertyValue::TYPE_HASH, value.m_Type);
    EXPECT_EQ(99u, value.m_Hash);

    CustomPropertyValue text = {};
    text.m_Type = CustomPropertyValue::TYPE_TEXT;
    text.m_Text = 0;   // absent: the empty text
    EXPECT_EQ(RESULT_OK, SetNodeCustomProperty(m_Scene, node, 10, &text));
    ASSERT_EQ(RESULT_OK, GetNodeCustomProperty(m_Scene, node, 10, &value));
    EXPECT_STREQ("", value.m_Text);
    // Setting only changes entries that exist; it never adds one.
    EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, SetNodeCustomProperty(m_Scene, node, 11, &text));

    // More than 255 entries are refused; the node keeps its set.
    std::vector<CustomProperty> many(256);
    memset(many.data(), 0, sizeof(CustomProperty) * many.size());
    EXPECT_EQ(RESULT_OUT_OF_RESOURCES, SetNodeCustomProperties(m_Scene, node, many.data(), 256));
    EXPECT_EQ(RESULT_OK, GetNodeCustomProperty(m_Scene, node, 30, &value));
    // No entries at all is allowed and empties the set, which the failing read of 30 confirms.
    EXPECT_EQ(RESULT_OK, SetNodeCustomProperties(m_Scene, node, 0, 0));
    EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, GetNodeCustomProperty(m_Scene, node, 30, &value));
}

TEST_F(GuiTest, TextAndSingleValues)
{
    HNode node = NewNode(m_Scene, V3(0, 0), V3(1, 1), NODE_TYPE_TEXT, 0);
    // A node without text gives null, not an empty string, and setting null brings it back to
    // that.
    EXPECT_EQ(nullptr, GetNodeText(m_Scene, node));
    SetNodeText(m_Scene, node, "one");
    SetNodeText(m_Scene, node, "two");
    EXPECT_STREQ("two", GetNodeText(m_Scene, node));
    SetNodeText(m_Scene, node, 0);
    EXPECT_EQ(nullptr, GetNodeText(m_Scene, node));
    // This and the next four checks read values the test never set, so they fix the defaults of a
    // new node.
    EXPECT_EQ(qeHashString64("default"), GetNodeStyle(m_Scene, node));
    EXPECT_FLOAT_EQ(1.0f, GetNodeTextLeading(m_Scene, node));
    EXPECT_FLOAT_EQ(360.0f, GetNodePieFillAngle(m_Scene, node));
    EXPECT_EQ(PIEBOUNDS_ELLIPSE, GetNodeOuterBounds(m_Scene, node));
    EXPECT_EQ(32u, GetNodePerimeterVertices(m_Scene, node));
    // Cleared by hand so that the two setters below can be told apart: alpha has no part in the
    // transform and must leave the bit alone, while the position must set it.
    N(node)->m_DirtyLocal = 0;
    SetNodeAlpha(m_Scene, node, 0.5f);
    EXPECT_EQ(0u, N(node)->m_DirtyLocal);
    EXPECT_FLOAT_EQ(0.5f, GetNodeAlpha(m_Scene, node));
    SetNodePosition(m_Scene, node, V3(1, 2, 3));
    EXPECT_EQ(1u, N(node)->m_DirtyLocal);
    // A position given as three floats is stored with w at 1, as a point.
    EXPECT_FLOAT_EQ(1.0f, GetNodeProperty(m_Scene, node, PROPERTY_POSITION).w);
}

TEST_F(GuiTest, PropertyOutOfRangeIsRefused)
{
    HNode node = Box(1, 2);
    qeTest::LogCapture log;
    // PROPERTY_COUNT is the first value past the valid ones, 12 according to the log line below,
    // so it catches a bounds check that is off by one.
    SetNodeProperty(m_Scene, node, (Property)PROPERTY_COUNT, Vector4(9.0f));
    Vector4 v = GetNodeProperty(m_Scene, node, (Property)40);
    EXPECT_EQ(0.0f, v.x);
    EXPECT_TRUE(log.Contains("ERROR:GUI: Invalid property 12"));
    // Still 1: the refused 9 was not written into the node's first property.
    EXPECT_FLOAT_EQ(1.0f, GetNodePosition(m_Scene, node).x);
}
