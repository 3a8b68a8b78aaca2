// Context, scenes and the node life cycle: handles, slots, order, parents,
// ids and the safe area.
#include "test_gui.h"

#include <algorithm>
#include <stdio.h>
#include <string.h>

#include <qesdk/particle/particle.h>
#include <qetest/log_capture.h>

extern "C"
{
#include <lua.h>
}

using namespace qeGui;
using namespace qeGuiTest;

TEST_F(GuiTest, FirstHandlesCarryVersionAndSlot)
{
    HNode first = Box();
    HNode second = Box();
    // A handle is the version in the high 16 bits and the slot in the low 16: 65536 is version 1
    // in slot 0, and 131073 = 2 * 65536 + 1 is version 2 in slot 1. The version moves on with each
    // creation, not per slot.
    EXPECT_EQ(65536u, first);
    EXPECT_EQ(131073u, second);
    EXPECT_TRUE(IsNodeValid(m_Scene, first));
    EXPECT_EQ(2u, GetNodeCount(m_Scene));
    EXPECT_FALSE(IsNodeValid(m_Scene, 0));
}

TEST_F(GuiTest, VersionsWrapPastZeroAndMax)
{
    uint32_t created = 0;
    for (; created < 65534; ++created)
    {
        HNode node = Box();
        uint16_t version = (uint16_t)(node >> 16);
        ASSERT_NE(0, version);
        ASSERT_NE(65535, version);
        DeleteNode(m_Scene, node, true);
    }
    // Creating and deleting in turn kept the scene from filling up while versions 1 to 65534 were
    // used. The next would be 65535, which is skipped along with 0, so counting starts over at 1.
    HNode node = Box();
    EXPECT_EQ(1u, node >> 16);
}

TEST_F(GuiTest, ReusedSlotGetsNewVersionAndShrinksOnlyFromTheTop)
{
    HNode nodes[6];
    for (HNode& node : nodes)
        node = Box();
    DeleteNode(m_Scene, nodes[3], true);
    EXPECT_FALSE(IsNodeValid(m_Scene, nodes[3]));
    // Slot 3 was just freed and is handed out again. The old handle has the same low 16 bits, so
    // the version is what keeps it from naming the new node.
    HNode again = Box();
    EXPECT_EQ(3u, again & 0xffff);
    EXPECT_NE(nodes[3] >> 16, again >> 16);
    EXPECT_FALSE(IsNodeValid(m_Scene, nodes[3]));

    // Lower free slots do not shrink the array further.
    DeleteNode(m_Scene, nodes[2], true);
    EXPECT_EQ(6u, m_Scene->m_Nodes.Size());
    // Slot 5 was what held the array at 6 entries. Now slot 4 is the highest in use, so 5 entries
    // remain, with slot 2 a hole among them.
    DeleteNode(m_Scene, nodes[5], true);
    EXPECT_EQ(5u, m_Scene->m_Nodes.Size());
}

TEST_F(GuiTest, HandlesOfOtherScenesAndDeletedNodesAreInvalid)
{
    // Room for two nodes only, so a handle from the main scene can carry a slot this scene has no
    // entry for. The slot has to be tested before it is used as an index.
    HScene other = NewScene([](NewSceneParams* p) { p->m_MaxNodes = 2; });
    HNode a = Box();
    Box();
    Box();
    HNode far = Box();   // slot 3: beyond the other scene's array
    EXPECT_FALSE(IsNodeValid(other, far));
    HNode b = NewNode(other, V3(0, 0), V3(1, 1), NODE_TYPE_BOX, 0);
    EXPECT_EQ(a, b);   // handles are per scene: the same number names two nodes
    DeleteNode(other, b, true);
    EXPECT_FALSE(IsNodeValid(other, b));
    EXPECT_TRUE(IsNodeValid(m_Scene, a));
}

TEST_F(GuiTest, FullSceneLogsAndRefuses)
{
    HScene scene = NewScene([](NewSceneParams* p) { p->m_MaxNodes = 1; });
    HNode node = NewNode(scene, V3(0, 0), V3(1, 1), NODE_TYPE_BOX, 0);
    ASSERT_NE(0u, node);
    qeTest::LogCapture log;
    // Both ways to make a node hit the same limit: NewNode answers with handle 0, CloneNode with a
    // result code. The 1 in the logged text matches m_MaxNodes.
    EXPECT_EQ(0u, NewNode(scene, V3(0, 0), V3(1, 1), NODE_TYPE_BOX, 0));
    HNode clone = 123;
    EXPECT_EQ(RESULT_OUT_OF_RESOURCES, CloneNode(scene, node, &clone));
    EXPECT_TRUE(log.Contains("ERROR:GUI: Could not create the node since the buffer is full (1)."));
    EXPECT_EQ(1u, GetNodeCount(scene));
}

TEST_F(GuiTest, NewNodesAndClonesAreLastAtRootLevel)
{
    HNode a = Box();
    HNode b = ChildOf(a);
    HNode c = Box();
    HNode clone;
    // The clone does not inherit the parent of b: it goes to root level, behind c, while b stays
    // under a.
    ASSERT_EQ(RESULT_OK, CloneNode(m_Scene, b, &clone));
    EXPECT_EQ((std::vector<HNode>{a, c, clone}), Children(0));
    EXPECT_EQ(0u, GetNodeParent(m_Scene, clone));
    EXPECT_EQ(a, GetNodeParent(m_Scene, b));
}

TEST_F(GuiTest, ParentingRefusesLoopsAndAppends)
{
    HNode a = Box();
    HNode b = Box();
    HNode c = Box();
    HNode d = Box();
    // Loops are refused at the three distances tried: a under itself, under its child b and under
    // its grandchild d. The last needs a walk up the chain d, b, a, not just a look at the direct
    // parent.
    EXPECT_EQ(RESULT_INF_RECURSION, SetNodeParent(m_Scene, a, a, false));
    ASSERT_EQ(RESULT_OK, SetNodeParent(m_Scene, b, a, false));
    ASSERT_EQ(RESULT_OK, SetNodeParent(m_Scene, c, a, false));
    ASSERT_EQ(RESULT_OK, SetNodeParent(m_Scene, d, b, false));
    EXPECT_EQ(RESULT_INF_RECURSION, SetNodeParent(m_Scene, a, b, false));
    EXPECT_EQ(RESULT_INF_RECURSION, SetNodeParent(m_Scene, a, d, false));
    EXPECT_EQ((std::vector<HNode>{b, c}), Children(a));

    // The parent it already has: its place stays.
    EXPECT_EQ(RESULT_OK, SetNodeParent(m_Scene, b, a, false));
    EXPECT_EQ((std::vector<HNode>{b, c}), Children(a));
    // A new parent: last of its children.
    ASSERT_EQ(RESULT_OK, SetNodeParent(m_Scene, c, b, false));
    EXPECT_EQ((std::vector<HNode>{d, c}), Children(b));
    ASSERT_EQ(RESULT_OK, SetNodeParent(m_Scene, c, 0, false));
    EXPECT_EQ((std::vector<HNode>{a, c}), Children(0));
}

TEST_F(GuiTest, KeepSceneTransformWhenReparenting)
{
    SetSceneAdjustReference(m_Scene, ADJUST_REFERENCE_DISABLED);
    HNode parent = Box(100, 50);
    HNode node = Box(30, 40);
    ASSERT_EQ(RESULT_OK, SetNodeParent(m_Scene, node, parent, true));
    qeVMath::Matrix4 world = GetNodeWorldTransform(m_Scene, node);
    EXPECT_FLOAT_EQ(30.0f, world.m_Col[3].x);
    EXPECT_FLOAT_EQ(40.0f, world.m_Col[3].y);
    // The local position takes up the difference: 30 - 100 = -70, so parent plus local gives the
    // old 30 again.
    EXPECT_FLOAT_EQ(-70.0f, GetNodePosition(m_Scene, node).x);
}

// Above means later in the list of children, below means earlier. The moved node also takes the
// parent of the node it is placed next to, and target 0 stands for the end or the start of the
// root level. Moving a node next to itself, or moving node 0, changes nothing.
TEST_F(GuiTest, MoveAboveAndBelow)
{
    HNode p = Box();
    HNode r = ChildOf(p);
    HNode s = ChildOf(p);
    HNode n = Box();

    MoveNodeAbove(m_Scene, n, r);   // a child of p right after r
    EXPECT_EQ(p, GetNodeParent(m_Scene, n));
    EXPECT_EQ((std::vector<HNode>{r, n, s}), Children(p));
    MoveNodeBelow(m_Scene, n, r);   // before r: the head
    EXPECT_EQ((std::vector<HNode>{n, r, s}), Children(p));
    MoveNodeAbove(m_Scene, n, s);   // after the tail: the tail
    EXPECT_EQ((std::vector<HNode>{r, s, n}), Children(p));

    MoveNodeBelow(m_Scene, n, 0);   // the first root-level node
    EXPECT_EQ((std::vector<HNode>{n, p}), Children(0));
    EXPECT_EQ(0u, GetNodeParent(m_Scene, n));
    MoveNodeAbove(m_Scene, n, 0);   // the last root-level node
    EXPECT_EQ((std::vector<HNode>{p, n}), Children(0));
    MoveNodeAbove(m_Scene, n, n);   // nothing
    MoveNodeBelow(m_Scene, 0, p);   // nothing
    EXPECT_EQ((std::vector<HNode>{p, n}), Children(0));
}

TEST_F(GuiTest, IterationSkipsMarkedNodes)
{
    HNode a = Box();
    HNode b = ChildOf(a);
    HNode c = ChildOf(a);
    // Puts c at the head of the root-level list, so list order (c, a) and slot order (a in 0, c in
    // 2) disagree. Setting parent 0 afterwards keeps that place, because c is already at root
    // level.
    MoveNodeBelow(m_Scene, c, 0);
    ASSERT_EQ(RESULT_OK, SetNodeParent(m_Scene, c, 0, false));
    // The root's first child is the lowest slot at root level, not the list head.
    EXPECT_EQ(a, GetFirstChildNode(m_Scene, 0));
    SetNodeDeleted(m_Scene, a, true);
    EXPECT_EQ(c, GetFirstChildNode(m_Scene, 0));
    // A marked node is skipped among its siblings, but its own children can still be reached
    // through its handle.
    EXPECT_EQ(b, GetFirstChildNode(m_Scene, a));
    SetNodeDeleted(m_Scene, b, true);
    EXPECT_EQ(0u, GetFirstChildNode(m_Scene, a));
    EXPECT_EQ(0u, GetNextNode(m_Scene, c));
}

TEST_F(GuiTest, NodeByIdPrefersUnmarkedNodes)
{
    HNode a = Box();
    HNode b = Box();
    SetNodeId(m_Scene, a, "button");
    SetNodeId(m_Scene, b, qeHashString64("button"));
    EXPECT_EQ(qeHashString64("button"), GetNodeId(m_Scene, b));
    EXPECT_EQ(a, GetNodeById(m_Scene, "button"));
    SetNodeDeleted(m_Scene, a, true);
    EXPECT_EQ(b, GetNodeById(m_Scene, "button"));
    SetNodeDeleted(m_Scene, b, true);
    EXPECT_EQ(b, GetNodeById(m_Scene, "button"));   // all marked: the last match
    EXPECT_EQ(0u, GetNodeById(m_Scene, "missing"));
}

// Rebuilds the id a clone gets for a counter value. The hash covers the characters without the
// closing zero: counter 12 gives the 8 characters of __node12. Even a ten-digit counter needs only
// 16, so the buffer is large enough.
static uint64_t CloneIdHash(uint32_t counter)
{
    char text[32];
    int length = snprintf(text, sizeof(text), "__node%u", counter);
    return qeHashBufferNoReverse64(text, (uint32_t)length);
}

TEST_F(GuiTest, CloneIdsCountAcrossScenes)
{
    HScene other = NewScene();
    HNode a = Box();
    HNode b = NewNode(other, V3(0, 0), V3(1, 1), NODE_TYPE_BOX, 0);
    HNode ca, cb;
    ASSERT_EQ(RESULT_OK, CloneNode(m_Scene, a, &ca));
    ASSERT_EQ(RESULT_OK, CloneNode(other, b, &cb));
    uint64_t first = GetNodeId(m_Scene, ca);
    uint32_t counter = 0;
    // Clones made by earlier tests in the same process may have moved the counter on, so its value
    // is searched for instead of expected. The limit ends the search if the id has another form.
    while (counter < 100000 && CloneIdHash(counter) != first)
        ++counter;
    ASSERT_LT(counter, 100000u) << "the clone id is no \"__node%d\" hash";
    // The clone in the other scene gets the very next number: if the first id is the hash of
    // __node7, this one must be that of __node8.
    EXPECT_EQ(CloneIdHash(counter + 1), GetNodeId(other, cb));
}

TEST_F(GuiTest, CloneCopiesValuesAndOwnsItsData)
{
    HNode a = Box(1, 2);
    SetNodeText(m_Scene, a, "hello");
    SetNodeId(m_Scene, a, "source");
    CustomProperty props[1];
    props[0].m_Id = qeHashString64("label");
    props[0].m_Value.m_Type = CustomPropertyValue::TYPE_TEXT;
    props[0].m_Value.m_Text = strdup("x");
    ASSERT_EQ(RESULT_OK, SetNodeCustomProperties(m_Scene, a, props, 1));
    // Gives the source a saved state, so that the check on m_HasSavedState shows a clone starts
    // without one.
    SaveNodeState(m_Scene, a);
    HNode clone;
    ASSERT_EQ(RESULT_OK, CloneNode(m_Scene, a, &clone));
    EXPECT_STREQ("hello", GetNodeText(m_Scene, clone));
    // Compares the pointers, not the characters: the same text must sit in two buffers, or
    // deleting one node would take the other's text away.
    EXPECT_NE(GetNodeText(m_Scene, a), GetNodeText(m_Scene, clone));
    EXPECT_FLOAT_EQ(2.0f, GetNodePosition(m_Scene, clone).y);
    EXPECT_NE(GetNodeId(m_Scene, a), GetNodeId(m_Scene, clone));
    EXPECT_FALSE(N(clone)->m_HasSavedState);
    CustomPropertyValue value;
    ASSERT_EQ(RESULT_OK, GetNodeCustomProperty(m_Scene, clone, props[0].m_Id, &value));
    EXPECT_STREQ("x", value.m_Text);
    DeleteNode(m_Scene, a, true);   // the clone's copies stay readable (ASan)
    ASSERT_EQ(RESULT_OK, GetNodeCustomProperty(m_Scene, clone, props[0].m_Id, &value));
    EXPECT_STREQ("x", value.m_Text);
}

TEST_F(GuiTest, DeleteTakesChildrenAndEndsAnimations)
{
    HNode a = Box();
    HNode b = ChildOf(a);
    // The callback below is a plain function pointer and cannot capture, so the count is static.
    // It is reset in a statement of its own because a static initialiser runs once, while a test
    // can be repeated in one process.
    static int s_Calls;
    s_Calls = 0;
    Animation animation = {};
    animation.m_Node = b;
    animation.m_AnimationComplete = [](HScene, HNode, bool finished, void*, void*) {
        EXPECT_FALSE(finished);
        ++s_Calls;
    };
    m_Scene->m_Animations.Push(animation);
    // Only the parent is deleted, while the animation sits on the child. The single call with
    // finished false shows that the delete reaches b and ends what runs on it.
    DeleteNode(m_Scene, a, false);
    EXPECT_FALSE(IsNodeValid(m_Scene, a));
    EXPECT_FALSE(IsNodeValid(m_Scene, b));
    EXPECT_EQ(1, s_Calls);
    EXPECT_EQ(0u, m_Scene->m_Animations.Size());
    EXPECT_EQ(0u, GetNodeCount(m_Scene));
    EXPECT_EQ(0u, m_Scene->m_Nodes.Size());
}

TEST_F(GuiTest, ClearNodesRefillsThePool)
{
    Box();
    Box();
    ClearNodes(m_Scene);
    EXPECT_EQ(0u, GetNodeCount(m_Scene));
    EXPECT_EQ(0u, GetFirstChildNode(m_Scene, 0));
    EXPECT_EQ(0u, Box() & 0xffff);
}

TEST_F(GuiTest, SceneIsAScriptInstanceOfTheContextState)
{
    lua_State* L = qeGui::GetLuaState(m_Context);
    ASSERT_NE(nullptr, L);
    int top = lua_gettop(L);
    HScene scene = NewScene();
    EXPECT_EQ(top, lua_gettop(L));
    // The registry reference leads to a userdata whose address is the scene handle itself, hence
    // the comparison of pointers. As long as the registry refers to it, Lua does not collect it.
    lua_rawgeti(L, LUA_REGISTRYINDEX, scene->m_InstanceReference);
    EXPECT_EQ(scene, lua_touserdata(L, -1));
    EXPECT_NE(0u, qeScript::GetUserType(L, -1));
    lua_pop(L, 1);
    EXPECT_NE(-2, scene->m_DataReference);
    EXPECT_NE(-2, scene->m_ContextTableReference);
    EXPECT_EQ(2u, m_Context->m_Scenes.Size());
}

TEST_F(GuiTest, ResultTexts)
{
    const Result results[] = {RESULT_OK, RESULT_SYNTAX_ERROR, RESULT_SCRIPT_ERROR, RESULT_OUT_OF_RESOURCES,
                              RESULT_RESOURCE_NOT_FOUND, RESULT_TEXTURE_ALREADY_EXISTS, RESULT_INVAL_ERROR,
                              RESULT_INF_RECURSION, RESULT_DATA_ERROR, RESULT_WRONG_TYPE};
    for (Result result : results)
        EXPECT_STRNE("<unknown qeGui::Result>", ResultToString(result)) << result;
    EXPECT_STREQ("RESULT_TEXTURE_ALREADY_EXISTS", ResultToString(RESULT_TEXTURE_ALREADY_EXISTS));
    EXPECT_STREQ("<unknown qeGui::Result>", ResultToString((Result)-3));
}

TEST(GuiSafeArea, ParseModes)
{
    EXPECT_EQ(SAFE_AREA_NONE, ParseSafeAreaMode(0));
    EXPECT_EQ(SAFE_AREA_NONE, ParseSafeAreaMode("none"));
    EXPECT_EQ(SAFE_AREA_LONG, ParseSafeAreaMode("long"));
    EXPECT_EQ(SAFE_AREA_SHORT, ParseSafeAreaMode("short"));
    EXPECT_EQ(SAFE_AREA_BOTH, ParseSafeAreaMode("both"));
    qeTest::LogCapture log;
    // Begins with a known mode but goes on, so comparing just the first characters would accept
    // it. Unknown text gives none and is named in the warning.
    EXPECT_EQ(SAFE_AREA_NONE, ParseSafeAreaMode("longer"));
    EXPECT_TRUE(log.Contains("WARNING:GUI: Unknown gui.safe_area_mode 'longer', defaulting to 'none'"));
}

TEST_F(GuiTest, SafeAreaModes)
{
    struct Case
    {
        uint32_t mode, width, height;
        uint32_t out_width, out_height;
        float    offset_x, offset_y;
        bool     enabled;
    } cases[] = {
        {SAFE_AREA_LONG, 1920, 1080, 1820, 1080, 40, 0, true},
        {SAFE_AREA_LONG, 1080, 1920, 1080, 1890, 0, 20, true},
        {SAFE_AREA_SHORT, 1920, 1080, 1920, 1050, 0, 20, true},
        {SAFE_AREA_SHORT, 1080, 1920, 980, 1920, 40, 0, true},
        {SAFE_AREA_BOTH, 1920, 1080, 1820, 1050, 40, 20, true},
        {SAFE_AREA_NONE, 1920, 1080, 1920, 1080, 0, 0, false},
        {7, 1920, 1080, 1920, 1080, 0, 0, true},   // unknown: no inset, but enabled
        {SAFE_AREA_BOTH, 50, 20, 0, 0, 40, 20, true}, // clamped at 0
    };
    // The insets are 40, 10, 60 and 20 in the order of the call. Along x 40 + 60 is taken off,
    // along y 10 + 20: at 1920x1080 LONG cuts the width to 1820 and SHORT cuts the height to 1050.
    // The window's shape decides which axis is long, so 1080x1920 swaps them. The offsets are the
    // first inset for x and the last for y.
    for (const Case& c : cases)
    {
        SetPhysicalResolution(m_Context, c.width, c.height);
        SetSafeArea(m_Context, (SafeAreaMode)c.mode, c.width, c.height, 40, 10, 60, 20);
        uint32_t w, h;
        float x, y;
        GetSafeAreaRect(m_Context, &w, &h, &x, &y);
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.width << "x" << c.height);
        // For 50x20 the insets are larger than the window: 50 - 100 and 20 - 30 are both below
        // zero. The unsigned sizes must stop at 0 instead of wrapping around, while the offsets
        // stay 40 and 20.
        EXPECT_EQ(c.out_width, w);
        EXPECT_EQ(c.out_height, h);
        EXPECT_FLOAT_EQ(c.offset_x, x);
        EXPECT_FLOAT_EQ(c.offset_y, y);
        // Scenes without a mode of their own follow the context.
        EXPECT_EQ(c.out_width, m_Scene->m_SafeAreaWidth);
        EXPECT_EQ(c.out_height, m_Scene->m_SafeAreaHeight);
        EXPECT_FLOAT_EQ(c.offset_x, m_Scene->m_SafeAreaOffsetX);
        EXPECT_EQ(c.enabled, m_Scene->m_SafeAreaEnabled != 0);
        EXPECT_EQ(1, m_Scene->m_ResolutionChanged & 1);
        // Cleared so the next case has to show that its own calls set bit 0 again.
        m_Scene->m_ResolutionChanged = 0;
    }
}

TEST_F(GuiTest, SceneSafeAreaModeOverridesTheContext)
{
    SetPhysicalResolution(m_Context, 1920, 1080);
    SetSafeArea(m_Context, SAFE_AREA_NONE, 1920, 1080, 40, 10, 60, 20);
    HScene own = NewScene();
    SetSceneSafeAreaMode(own, SAFE_AREA_LONG);
    EXPECT_EQ(1820u, own->m_SafeAreaWidth);
    EXPECT_FLOAT_EQ(40.0f, own->m_SafeAreaOffsetX);
    EXPECT_EQ(1920u, m_Scene->m_SafeAreaWidth);

    // A resize keeps the scene's own mode; the others follow the window.
    SetPhysicalResolution(m_Context, 1080, 1920);
    SetSafeArea(m_Context, SAFE_AREA_NONE, 1080, 1920, 40, 10, 60, 20);
    // In the upright window the long axis is y: 1920 - 10 - 20 = 1890. The width stays whole and
    // the offset moves from x to y.
    EXPECT_EQ(1080u, own->m_SafeAreaWidth);
    EXPECT_EQ(1890u, own->m_SafeAreaHeight);
    EXPECT_FLOAT_EQ(20.0f, own->m_SafeAreaOffsetY);
    EXPECT_EQ(1080u, m_Scene->m_SafeAreaWidth);
    EXPECT_EQ(1920u, m_Scene->m_SafeAreaHeight);

    SafeArea area;
    GetSafeArea(m_Context, &area);
    EXPECT_EQ(1080u, area.m_Width);
    // The context hands out the insets as they were given, although its mode takes nothing off.
    EXPECT_EQ(60, area.m_InsetRight);
}

TEST_F(GuiTest, WindowResizeReachesScenes)
{
    static uint32_t s_Width, s_Height;
    s_Width = s_Height = 0;
    HScene scene = NewScene([](NewSceneParams* p) {
        p->m_OnWindowResizeCallback = [](HScene, uint32_t w, uint32_t h) {
            s_Width = w;
            s_Height = h;
        };
    });
    // Cleared so that the flag checked below can only come from the resize.
    scene->m_ResolutionChanged = 0;
    SetPhysicalResolution(m_Context, 300, 200);
    EXPECT_EQ(300u, s_Width);
    EXPECT_EQ(200u, s_Height);
    EXPECT_EQ(300u, scene->m_SafeAreaWidth);
    EXPECT_EQ(1, scene->m_ResolutionChanged & 1);
    uint32_t w, h;
    GetPhysicalResolution(scene, &w, &h);
    EXPECT_EQ(300u, w);
    GetSceneResolution(scene, &w, &h);
    EXPECT_EQ(960u, w);
    EXPECT_EQ(640u, h);
    EXPECT_EQ(360u, GetDisplayDpi(scene));
    int profiles;
    SetDisplayProfiles(m_Context, &profiles);
    EXPECT_EQ(&profiles, GetDisplayProfiles(scene));
}

// A resize callback runs the scene's script, which may delete scenes (the
// last one too, and itself) and make new ones: every scene there at the
// start that is still there gets the resize once, a deleted one none, and
// the context keeps only the scenes that are left.
TEST_F(GuiTest, AResizeCallbackMayDeleteAndMakeScenes)
{
    static decltype(this) s_Test;
    static std::vector<HScene> s_Deleted, s_Resized;
    static HScene s_Made;
    s_Test = this;
    s_Deleted.clear();
    s_Resized.clear();
    s_Made = 0;
    auto resized = [](NewSceneParams* p) {
        p->m_OnWindowResizeCallback = [](HScene scene, uint32_t, uint32_t) { s_Resized.push_back(scene); };
    };
    HScene first = NewScene(resized);
    HScene deleting = NewScene([](NewSceneParams* p) {
        p->m_OnWindowResizeCallback = [](HScene scene, uint32_t, uint32_t) {
            s_Resized.push_back(scene);
            // The two scenes after it, the last of them first, then itself.
            std::vector<HScene>& scenes = s_Test->m_Scenes;
            // The list holds the fixture's scene, first, deleting and the two made after it, at 0
            // to 4. The braces copy the three handles before the loop starts, so erasing inside it
            // cannot shift what is still to be deleted.
            for (HScene gone : {scenes[4], scenes[3], scene})
            {
                DeleteScene(gone);
                s_Deleted.push_back(gone);
                // The fixture's list must not keep a handle whose scene is gone. The search
                // compares handle values only, so it also works for the callback's own scene,
                // which has just been deleted.
                scenes.erase(std::find(scenes.begin(), scenes.end(), gone));
            }
            s_Made = s_Test->NewScene();
        };
    });
    NewScene(resized);
    NewScene(resized);
    ASSERT_EQ(5u, m_Scenes.size());   // with the fixture's own first

    SetPhysicalResolution(m_Context, 300, 200);
    // The two later scenes were deleted before their turn and so are absent. The new scene has no
    // recording callback.
    EXPECT_EQ((std::vector<HScene>{first, deleting}), s_Resized);
    EXPECT_EQ(3u, s_Deleted.size());
    ASSERT_NE(nullptr, s_Made);
    // Although it was made in the middle of the resize, the new scene has the new width, not the
    // old one.
    EXPECT_EQ(300u, s_Made->m_SafeAreaWidth);
    // The context holds the scenes left, in their order, and the new one.
    ASSERT_EQ(3u, m_Context->m_Scenes.Size());
    EXPECT_EQ(m_Scene, m_Context->m_Scenes[0]);
    EXPECT_EQ(first, m_Context->m_Scenes[1]);
    EXPECT_EQ(s_Made, m_Context->m_Scenes[2]);

    s_Resized.clear();
    SetPhysicalResolution(m_Context, 400, 300);
    EXPECT_EQ((std::vector<HScene>{first}), s_Resized);
    EXPECT_EQ(400u, s_Made->m_SafeAreaWidth);
}

namespace
{
    // Serves as the context of the custom node callbacks. Addresses inside m_Data act as node
    // data, so a pointer tells where it came from: creating with type 2 gives entry 2, and cloning
    // that gives entry 3. A type above 2 would take the clone past the last entry.
    struct CustomCalls
    {
        int   m_Create = 0, m_Destroy = 0, m_Clone = 0;
        int   m_Data[4] = {};
        void* m_LastDestroyed = 0;
    };
}

TEST_F(GuiTest, CustomNodesAndRenderConstantsUseTheSceneCallbacks)
{
    static CustomCalls s_Calls;
    s_Calls = CustomCalls();
    static int s_Constants[2];
    static int s_ConstantsDestroyed;
    s_ConstantsDestroyed = 0;
    HScene scene = NewScene([](NewSceneParams* p) {
        p->m_CustomNodeContext = &s_Calls;
        p->m_CreateCustomNodeCallback = [](void* context, HScene, HNode, uint32_t type) -> void* {
            CustomCalls* calls = (CustomCalls*)context;
            ++calls->m_Create;
            return &calls->m_Data[type];
        };
        p->m_CloneCustomNodeCallback = [](void* context, HScene, HNode, uint32_t, void* data) -> void* {
            CustomCalls* calls = (CustomCalls*)context;
            ++calls->m_Clone;
            return (int*)data + 1;
        };
        p->m_DestroyCustomNodeCallback = [](void* context, HScene, HNode, uint32_t, void* data) {
            CustomCalls* calls = (CustomCalls*)context;
            ++calls->m_Destroy;
            calls->m_LastDestroyed = data;
        };
        // Ignores its argument and returns a different address, so the check on the clone shows
        // that the pointer came from this callback and was not simply copied.
        p->m_CloneRenderConstantsCallback = [](void*) -> void* { return &s_Constants[1]; };
        p->m_DestroyRenderConstantsCallback = [](void*) { ++s_ConstantsDestroyed; };
    });
    HNode node = NewNode(scene, V3(0, 0), V3(1, 1), NODE_TYPE_CUSTOM, 2);
    EXPECT_EQ(2u, GetNodeCustomType(scene, node));
    EXPECT_EQ(&s_Calls.m_Data[2], GetNodeCustomData(scene, node));
    SetNodeRenderConstants(scene, node, &s_Constants[0]);
    SetNodeRenderConstantsHash(scene, node, 77);
    HNode clone;
    ASSERT_EQ(RESULT_OK, CloneNode(scene, node, &clone));
    EXPECT_EQ(&s_Calls.m_Data[3], GetNodeCustomData(scene, clone));
    EXPECT_EQ(&s_Constants[1], GetNodeRenderConstants(scene, clone));
    EXPECT_EQ(77u, GetNodeRenderConstantsHash(scene, clone));
    // Destroys what the source owns: data entry 2, not the clone's entry 3, and one set of
    // constants. The clone stays alive.
    DeleteNode(scene, node, true);
    EXPECT_EQ(&s_Calls.m_Data[2], s_Calls.m_LastDestroyed);
    EXPECT_EQ(1, s_ConstantsDestroyed);
    EXPECT_EQ(1, s_Calls.m_Create);
    EXPECT_EQ(1, s_Calls.m_Clone);
    // A box has no custom data to create.
    NewNode(scene, V3(0, 0), V3(1, 1), NODE_TYPE_BOX, 0);
    EXPECT_EQ(1, s_Calls.m_Create);
}

TEST_F(GuiTest, ParticleNodeWaitsForItsParticles)
{
    qeParticle::HParticleContext particles = qeParticle::CreateContext(4, 16);
    HScene scene = NewScene([particles](NewSceneParams* p) {
        p->m_ParticlefxContext = particles;
        p->m_MaxParticlefx = 4;
    });
    HNode waiting = NewNode(scene, V3(0, 0), V3(1, 1), NODE_TYPE_PARTICLEFX, 0);
    HNode gone = NewNode(scene, V3(0, 0), V3(1, 1), NODE_TYPE_PARTICLEFX, 0);
    // The entries are put into the list by hand, so nothing has to be played. The node field is
    // what ties an instance to its node.
    for (HNode node : {waiting, gone})
    {
        ParticleInstance alive = {qeParticle::CreateInstance(particles, 0, 0), 0, node};
        scene->m_AliveParticleInstances.Push(alive);
    }
    // False lets a node with live particles wait; true, used further down, removes it at once
    // together with its instance.
    DeleteNode(scene, waiting, false);
    // Unlinked but kept until the scene update sees the particles done.
    EXPECT_TRUE(IsNodeValid(scene, waiting));
    EXPECT_EQ(1u, GetNode(scene, waiting)->m_DeleteWhenParticlesDone);
    // The waiting node has the lower slot and is still valid, yet the walk starts at the other
    // one, because the waiting node has already left the root level.
    EXPECT_EQ(gone, GetFirstChildNode(scene, 0));
    EXPECT_EQ(2u, scene->m_AliveParticleInstances.Size());

    DeleteNode(scene, gone, true);
    EXPECT_FALSE(IsNodeValid(scene, gone));
    ASSERT_EQ(1u, scene->m_AliveParticleInstances.Size());
    EXPECT_EQ(waiting, scene->m_AliveParticleInstances[0].m_Node);
    DeleteNode(scene, waiting, true);
    EXPECT_FALSE(IsNodeValid(scene, waiting));
    EXPECT_EQ(0u, scene->m_AliveParticleInstances.Size());
    qeParticle::DestroyContext(particles);
}

// Deleting a scene takes the particle instances it still plays out of the
// owner's context, with or without a teardown first: left there, the
// context's update would read the prototypes the owner releases next.
TEST_F(GuiTest, DeletedSceneTakesItsParticleInstancesAlong)
{
    qeParticle::HParticleContext particles = qeParticle::CreateContext(4, 16);
    // Only its address is used. Set as owner data it marks the instance, so a null answer from
    // GetInstanceOwnerData later shows that the instance has left the context.
    int owner = 0;
    for (bool torn_down : {false, true})
    {
        SCOPED_TRACE(torn_down ? "torn down first" : "deleted at once");
        HScene scene = NewScene([particles](NewSceneParams* p) {
            p->m_ParticlefxContext = particles;
            p->m_MaxParticlefx = 4;
        });
        HNode node = NewNode(scene, V3(0, 0), V3(1, 1), NODE_TYPE_PARTICLEFX, 0);
        qeParticle::HInstance instance = qeParticle::CreateInstance(particles, 0, 0);
        ASSERT_NE(0u, instance);
        qeParticle::SetInstanceOwnerData(particles, instance, &owner);
        ParticleInstance alive = {instance, 0, node};
        scene->m_AliveParticleInstances.Push(alive);
        if (torn_down)
        {
            TearDownScene(scene);
            EXPECT_EQ(0u, scene->m_AliveParticleInstances.Size());
            EXPECT_EQ(nullptr, qeParticle::GetInstanceOwnerData(particles, instance));
        }
        m_Scenes.erase(std::find(m_Scenes.begin(), m_Scenes.end(), scene));
        DeleteScene(scene);
        // After a teardown this was null already, so here the delete also has to cope with an
        // empty list of instances.
        EXPECT_EQ(nullptr, qeParticle::GetInstanceOwnerData(particles, instance));
    }
    qeParticle::DestroyContext(particles);
}
