// Property animations: stepping, playback modes, callbacks, replacement,
// cancelling, frozen nodes, the full array, and what resets and clears let go.
#include "test_gui.h"

#include <qetest/log_capture.h>

// The Lua headers declare plain C functions without a linkage guard of their own. Without this
// wrapper, calls such as luaL_ref and lua_next below would be looked up under C++ names and fail
// to link.
extern "C"
{
#include <lauxlib.h>
#include <lua.h>
}

using namespace qeGui;
using namespace qeGuiTest;

namespace
{
    struct Completion
    {
        // Entries are pushed in the order the callbacks run, so index 0 is the oldest report of
        // the test.
        HNode m_Node;
        bool  m_Finished;
        // Tells apart the reports of several animations: Animate passes the node handle here, and
        // the replacement test passes 1 and 2.
        void* m_Userdata1;
    };
    // Lives at namespace scope because OnComplete is a plain function without access to the
    // fixture. It outlasts each test, so SetUp has to empty it.
    std::vector<Completion> s_Completions;

    // Only records the call. The checks stay in the tests, which can then see both how often and
    // when a callback ran.
    void OnComplete(HScene, HNode node, bool finished, void* userdata1, void*)
    {
        s_Completions.push_back({node, finished, userdata1});
    }

    // Zero initialisation leaves the release callback null, so this curve owns nothing. With a
    // linear curve the expected numbers can be read off the time: a quarter of the way from 0 to
    // 100 is 25.
    EasingCurve Linear()
    {
        EasingCurve curve = {};
        curve.m_Curve.m_Type = qeEasing::TYPE_LINEAR;
        return curve;
    }

    class GuiAnimationTest : public GuiTest
    {
    protected:
        void SetUp() override
        {
            GuiTest::SetUp();
            s_Completions.clear();
        }

        // A property name without a component, such as "color", starts one animation for each of
        // its four floats, yet OnComplete is reported once for the whole call.
        void Animate(HNode node, const char* property, float to, Playback playback, float duration, float delay = 0.0f)
        {
            AnimateNodeHash(m_Scene, node, qeHashString64(property), qeVMath::Vector4(to), Linear(), playback, duration,
                            delay, OnComplete, (void*)(uintptr_t)node, 0);
        }
    };
}

TEST_F(GuiAnimationTest, StepsLandOnTheEndWithinHalfAStep)
{
    struct Case
    {
        float              m_Step;
        std::vector<float> m_Values;   // position.x after each step
    };
    // An update finishes the animation when less than half a step would remain. Four steps of 0.26
    // s overshoot to 1.04 and are held at the end, while three steps of 0.3 s reach 0.9 and the
    // missing 0.1 is below the half step of 0.15.
    const Case cases[] = {
        {0.25f, {25.0f, 50.0f, 75.0f, 100.0f}},
        {0.26f, {26.0f, 52.0f, 78.0f, 100.0f}},   // 1.04 snaps back to 1
        {0.3f, {30.0f, 60.0f, 100.0f}},           // 0.9 + 0.15 reaches 1
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Step);
        // SetUp runs once for the whole test, so the report of the previous row must be dropped
        // here.
        s_Completions.clear();
        HNode node = Box(0, 0);
        Animate(node, "position.x", 100.0f, PLAYBACK_ONCE_FORWARD, 1.0f);
        for (size_t i = 0; i < c.m_Values.size(); ++i)
        {
            // Checked before each step, the last one included. Together with the count after the
            // loop this pins the report to the final step.
            EXPECT_TRUE(s_Completions.empty());
            UpdateAnimations(m_Scene, c.m_Step);
            EXPECT_NEAR(c.m_Values[i], GetNodePosition(m_Scene, node).x, 1e-3f);
        }
        // Must be an ASSERT: the following lines index element 0, which would be out of bounds if
        // no report had come.
        ASSERT_EQ(1u, s_Completions.size());
        EXPECT_TRUE(s_Completions[0].m_Finished);
        EXPECT_EQ(node, s_Completions[0].m_Node);
        EXPECT_EQ(0u, GetAnimationCount(m_Scene));
        DeleteNode(m_Scene, node, true);
    }
}

TEST_F(GuiAnimationTest, DelayCountsTheRemainderOfTheStep)
{
    HNode node = Box(0, 0);
    Animate(node, "position.x", 100.0f, PLAYBACK_ONCE_FORWARD, 1.0f, 0.5f);
    UpdateAnimations(m_Scene, 0.2f);
    UpdateAnimations(m_Scene, 0.2f);
    // 0.4 s of the 0.5 s delay have passed. A waiting animation must not write to its property at
    // all, so the comparison is exact.
    EXPECT_EQ(0.0f, GetNodePosition(m_Scene, node).x);
    // 0.1 s of the delay is left: 0.1 s of movement.
    UpdateAnimations(m_Scene, 0.2f);
    EXPECT_NEAR(10.0f, GetNodePosition(m_Scene, node).x, 1e-3f);
}

TEST_F(GuiAnimationTest, PlaybackModes)
{
    struct Case
    {
        Playback m_Playback;
        float    m_AtQuarter;
        float    m_AtThreeQuarters;
    };
    // At 0.25 s of 1 s, backward playback is at 1 - 0.25, giving 75. Ping-pong covers the way out
    // in the first half, so 0.25 s is halfway out and 0.75 s is halfway back, both 50.
    const Case cases[] = {
        {PLAYBACK_ONCE_BACKWARD, 75.0f, 25.0f},
        {PLAYBACK_ONCE_PINGPONG, 50.0f, 50.0f},
        {PLAYBACK_LOOP_FORWARD, 25.0f, 75.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Playback);
        HNode node = Box(0, 0);
        Animate(node, "position.x", 100.0f, c.m_Playback, 1.0f);
        UpdateAnimations(m_Scene, 0.25f);
        EXPECT_NEAR(c.m_AtQuarter, GetNodePosition(m_Scene, node).x, 1e-3f);
        UpdateAnimations(m_Scene, 0.25f);
        UpdateAnimations(m_Scene, 0.25f);
        EXPECT_NEAR(c.m_AtThreeQuarters, GetNodePosition(m_Scene, node).x, 1e-3f);
        // The looping row would never end by itself; deleting the node removes its animation
        // before the next row starts.
        DeleteNode(m_Scene, node, true);
    }
}

TEST_F(GuiAnimationTest, LoopsNeverCallBackAndZeroDurationLoopsEnd)
{
    HNode node = Box(0, 0);
    Animate(node, "position.x", 100.0f, PLAYBACK_LOOP_FORWARD, 1.0f);
    // Ten steps of 0.25 s make 2.5 s, two and a half rounds of the loop, so the end is passed more
    // than once.
    for (int i = 0; i < 10; ++i)
        UpdateAnimations(m_Scene, 0.25f);
    EXPECT_TRUE(s_Completions.empty());
    ASSERT_EQ(1u, GetAnimationCount(m_Scene));
    // The elapsed time has to be wrapped on each round; if it simply added up it would stand at
    // 2.5 here.
    EXPECT_LE(m_Scene->m_Animations[0].m_Elapsed, 1.0f);

    HNode instant = Box(0, 0);
    // A loop of no length has no round to repeat, so it must end in its first update and report
    // itself finished, even though the playback mode is a loop.
    Animate(instant, "position.y", 5.0f, PLAYBACK_LOOP_PINGPONG, 0.0f);
    UpdateAnimations(m_Scene, 0.25f);
    ASSERT_EQ(1u, s_Completions.size());
    EXPECT_EQ(instant, s_Completions[0].m_Node);
    EXPECT_TRUE(s_Completions[0].m_Finished);
    // What remains is the position.x loop of the first node; ending the instant one must not
    // disturb it.
    EXPECT_EQ(1u, GetAnimationCount(m_Scene));
}

TEST_F(GuiAnimationTest, WholePropertyCallsBackOnce)
{
    HNode node = Box(0, 0);
    AnimateNodeHash(m_Scene, node, qeHashString64("scale"), qeVMath::Vector4(2, 3, 4, 5), Linear(),
                    PLAYBACK_ONCE_FORWARD, 0.5f, 0.0f, OnComplete, 0, 0);
    // The animation array holds single floats, so a whole property takes four entries, one for
    // each component of the target vector.
    EXPECT_EQ(4u, GetAnimationCount(m_Scene));
    UpdateAnimations(m_Scene, 0.5f);
    // All four entries end in the same update, but only one of them may carry the callback, or the
    // caller would be told four times.
    EXPECT_EQ(1u, s_Completions.size());
    qeVMath::Vector4 scale = GetNodeProperty(m_Scene, node, PROPERTY_SCALE);
    EXPECT_EQ(2.0f, scale.x);
    EXPECT_EQ(3.0f, scale.y);
    EXPECT_EQ(4.0f, scale.z);
    EXPECT_EQ(0u, GetAnimationCount(m_Scene));
}

TEST_F(GuiAnimationTest, ReplacingReportsTheFirstUnfinished)
{
    HNode node = Box(0, 0);
    AnimateNodeHash(m_Scene, node, qeHashString64("position.x"), qeVMath::Vector4(100), Linear(),
                    PLAYBACK_ONCE_FORWARD, 1.0f, 0.0f, OnComplete, (void*)1, 0);
    // Aims at the same float as the call above. Two animations writing one float would fight over
    // it, so the new one takes the place of the old.
    AnimateNodeHash(m_Scene, node, qeHashString64("position.x"), qeVMath::Vector4(50), Linear(),
                    PLAYBACK_ONCE_FORWARD, 1.0f, 0.0f, OnComplete, (void*)2, 0);
    // No update has run yet: the replaced animation reports from within the second AnimateNodeHash
    // call, and userdata 1 shows that it is the first one.
    ASSERT_EQ(1u, s_Completions.size());
    EXPECT_FALSE(s_Completions[0].m_Finished);
    EXPECT_EQ((void*)1, s_Completions[0].m_Userdata1);
    EXPECT_EQ(1u, GetAnimationCount(m_Scene));
    UpdateAnimations(m_Scene, 1.0f);
    // The target is that of the second animation; a surviving first one would have pulled the
    // value towards 100.
    EXPECT_EQ(50.0f, GetNodePosition(m_Scene, node).x);
    ASSERT_EQ(2u, s_Completions.size());
    EXPECT_EQ((void*)2, s_Completions[1].m_Userdata1);
}

TEST_F(GuiAnimationTest, CancellingByHashZeroIncludesTheFlipbookCursor)
{
    HNode node = Box(0, 0);
    HNode other = Box(0, 0);
    Animate(node, "position.x", 100.0f, PLAYBACK_ONCE_FORWARD, 1.0f);
    Animate(node, "color", 0.0f, PLAYBACK_LOOP_FORWARD, 1.0f);
    // The cursor is reached by the address of its float instead of a property name. The node now
    // has 1 + 4 + 1 = 6 entries, and the other node adds a seventh.
    AnimateValue(m_Scene, node, &N(node)->m_FlipbookCursor, 1.0f, Linear(), PLAYBACK_LOOP_FORWARD, 1.0f, 0.0f, 1.0f,
                 OnComplete, 0, 0);
    Animate(other, "position.x", 100.0f, PLAYBACK_ONCE_FORWARD, 1.0f);
    CancelAnimationHash(m_Scene, node, 0);
    // Cancelling only marks the entries. The callbacks and the removal wait for the next
    // UpdateAnimations, so a caller must not expect them on return.
    EXPECT_TRUE(s_Completions.empty());
    UpdateAnimations(m_Scene, 0.5f);
    // The half second of this update must not move a cancelled animation before it is removed.
    EXPECT_EQ(0.0f, GetNodePosition(m_Scene, node).x);
    EXPECT_NEAR(50.0f, GetNodePosition(m_Scene, other).x, 1e-3f);
    ASSERT_EQ(3u, s_Completions.size());   // position.x, color.w and the cursor
    for (const Completion& c : s_Completions)
        EXPECT_FALSE(c.m_Finished);
    // Seven entries less the six cancelled ones leaves position.x of the other node.
    EXPECT_EQ(1u, GetAnimationCount(m_Scene));

    // By name: the component only; an unknown name changes nothing.
    Animate(node, "position", 10.0f, PLAYBACK_ONCE_FORWARD, 1.0f);
    // Takes out one of the four entries that "position" has just made; the other three keep
    // running.
    CancelAnimationHash(m_Scene, node, qeHashString64("position.y"));
    qeTest::LogCapture log;
    CancelAnimationHash(m_Scene, node, qeHashString64("no_such_property"));
    EXPECT_TRUE(log.Contains("ERROR:GUI: property 'no_such_property' not found"));
    // A step of zero length removes the cancelled entry without moving the others on. The count is
    // then 1 of the other node plus 4 - 1 of this one.
    UpdateAnimations(m_Scene, 0.0f);
    EXPECT_EQ(4u, GetAnimationCount(m_Scene));
}

TEST_F(GuiAnimationTest, DisabledNodesFreezeDelaysAndAll)
{
    HNode parent = Box(0, 0);
    HNode node = ChildOf(parent);
    Animate(node, "position.x", 100.0f, PLAYBACK_ONCE_FORWARD, 1.0f, 0.5f);
    // Only the parent is switched off. The animated child stays enabled itself, so the freeze has
    // to look up through its ancestors.
    SetNodeEnabled(m_Scene, parent, false);
    // 2.5 s pass, more than the delay and the duration together, so time counted while disabled
    // would show in the checks below.
    for (int i = 0; i < 10; ++i)
        UpdateAnimations(m_Scene, 0.25f);
    EXPECT_EQ(0.5f, m_Scene->m_Animations[0].m_Delay);
    SetNodeEnabled(m_Scene, parent, true);
    // The untouched delay takes 0.5 s of this step, and the remaining 0.25 s of movement give 25.
    UpdateAnimations(m_Scene, 0.75f);
    EXPECT_NEAR(25.0f, GetNodePosition(m_Scene, node).x, 1e-3f);
}

TEST_F(GuiAnimationTest, FullArrayLogsAndKeepsTheValue)
{
    // The fixture's scene is swapped for one with room for three floats; Animate reads m_Scene, so
    // it works on the new scene from here on.
    m_Scene = NewScene([](NewSceneParams* p) { p->m_MaxAnimations = 3; });
    HNode node = Box(7, 0);
    Animate(node, "scale.x", 2.0f, PLAYBACK_ONCE_FORWARD, 1.0f);
    Animate(node, "scale.y", 2.0f, PLAYBACK_ONCE_FORWARD, 1.0f);
    Animate(node, "scale.z", 2.0f, PLAYBACK_ONCE_FORWARD, 1.0f);
    qeTest::LogCapture log;
    // The fourth float finds no entry. The call must give up with a warning and leave position.x
    // at the 7 the node was made with.
    Animate(node, "position.x", 100.0f, PLAYBACK_ONCE_FORWARD, 1.0f);
    EXPECT_TRUE(log.Contains("WARNING:GUI: Out of animation resources (3)"));
    // Replacing the animation of a float takes no room.
    Animate(node, "scale.x", 3.0f, PLAYBACK_ONCE_FORWARD, 1.0f);
    EXPECT_EQ(3u, GetAnimationCount(m_Scene));
    UpdateAnimations(m_Scene, 1.0f);
    EXPECT_EQ(7.0f, GetNodePosition(m_Scene, node).x);
    // 3 rather than 2 shows that the replacement was accepted although the array was full.
    EXPECT_EQ(3.0f, GetNodeProperty(m_Scene, node, PROPERTY_SCALE).x);
}

TEST_F(GuiAnimationTest, DeletingANodeEndsItsAnimationsAtOnce)
{
    HNode node = Box(0, 0);
    Animate(node, "position.x", 100.0f, PLAYBACK_LOOP_FORWARD, 1.0f);
    DeleteNode(m_Scene, node, true);
    // Unlike a cancelled animation, this one reports from within DeleteNode and its entry is gone
    // without another update, so nothing is left that refers to the deleted node.
    ASSERT_EQ(1u, s_Completions.size());
    EXPECT_FALSE(s_Completions[0].m_Finished);
    EXPECT_EQ(0u, GetAnimationCount(m_Scene));
}

namespace
{
    // What a script-made animation holds: a custom curve on the heap and Lua
    // references for the node proxy and the completion function. The release
    // callbacks let go of them; the completion callback must not run when an
    // animation is dropped.
    struct ScriptAnimation
    {
        // Kept here because the callbacks are not handed a Lua state, yet need one to release the
        // references.
        lua_State* m_L;
        int        m_NodeProxy;
        int        m_Callback;
    };
    // Raised for each curve made and lowered by ReleaseCurve. Above zero at the end means a leaked
    // curve, below zero one released twice.
    int s_CurvesAlive = 0;
    int s_CompletionsRun = 0;

    void ReleaseCurve(EasingCurve* curve)
    {
        // The cast has to name the type allocated in the test, since deleting through a void
        // pointer would not run the vector's destructor.
        delete (std::vector<float>*)curve->m_ReleaseUserdata1;
        --s_CurvesAlive;
    }

    // May run only once for each ScriptAnimation, because it deletes the object. ScriptComplete
    // and ScriptDropped both end here, so an animation has to call one of the two and never both.
    void Unreference(void* userdata1)
    {
        ScriptAnimation* a = (ScriptAnimation*)userdata1;
        luaL_unref(a->m_L, LUA_REGISTRYINDEX, a->m_NodeProxy);
        luaL_unref(a->m_L, LUA_REGISTRYINDEX, a->m_Callback);
        delete a;
    }

    void ScriptComplete(HScene, HNode, bool, void* userdata1, void*)
    {
        ++s_CompletionsRun;
        Unreference(userdata1);
    }

    // The counterpart of ScriptComplete for animations that are dropped: it releases the same
    // things but leaves s_CompletionsRun alone, which lets the test tell the two ways out apart.
    void ScriptDropped(HScene, HNode, void* userdata1, void*)
    {
        Unreference(userdata1);
    }

    // Released references turn into numbers of the free list; held ones are tables.
    int RegistryTables(lua_State* L)
    {
        int count = 0;
        // A nil key makes lua_next start at the first entry of the registry.
        lua_pushnil(L);
        while (lua_next(L, LUA_REGISTRYINDEX))
        {
            count += lua_type(L, -1) == LUA_TTABLE;
            // Removes the value but leaves the key, which the next lua_next call needs to go on
            // from.
            lua_pop(L, 1);
        }
        return count;
    }
}

TEST_F(GuiAnimationTest, ReplacedResetAndClearedAnimationsLetGoOfWhatTheyHold)
{
    lua_State* L = GetLuaState(m_Context);
    ASSERT_NE(nullptr, L);
    s_CurvesAlive = 0;
    s_CompletionsRun = 0;
    auto start = [&](HNode node, const char* property) {
        EasingCurve curve = {};
        curve.m_Curve.m_Type = qeEasing::TYPE_LINEAR;
        curve.m_Release = ReleaseCurve;
        curve.m_ReleaseUserdata1 = new std::vector<float>(16, 0.5f);
        ++s_CurvesAlive;
        ScriptAnimation* a = new ScriptAnimation{L, 0, 0};
        lua_newtable(L);
        // luaL_ref pops the new table and returns its number in the registry. From then on the
        // table lives until Unreference gives that number back.
        a->m_NodeProxy = luaL_ref(L, LUA_REGISTRYINDEX);
        lua_newtable(L);
        a->m_Callback = luaL_ref(L, LUA_REGISTRYINDEX);
        // The object is handed over to the two callbacks; the test keeps no pointer to it and
        // never frees it itself.
        AnimateNodeHash(m_Scene, node, qeHashString64(property), qeVMath::Vector4(1), curve, PLAYBACK_LOOP_FORWARD,
                        1.0f, 0.0f, ScriptComplete, a, 0, ScriptDropped);
    };
    HNode node = Box(0, 0);
    SaveNodeState(m_Scene, node);
    // Other code keeps tables in the registry too, so only the difference from this starting count
    // is meaningful.
    int registry_before = RegistryTables(L);
    for (int i = 0; i < 1000; ++i)
    {
        start(node, "position.x");
        start(node, "position.x");   // replaces: the first one's completion runs, unfinished
        // Four float entries share one curve and one userdata here. Both must be released once for
        // the group, not once for each entry.
        start(node, "color");
        UpdateAnimations(m_Scene, 0.1f);
        if (i % 2)
        {
            ResetNodes(m_Scene);
        }
        else
        {
            ClearNodes(m_Scene);
            // ClearNodes has removed the old node, so its handle cannot be used again; the new
            // node needs its own saved state for the ResetNodes of the next round.
            node = Box(0, 0);
            SaveNodeState(m_Scene, node);
        }
        EXPECT_EQ(0u, GetAnimationCount(m_Scene));
    }
    EXPECT_EQ(0, s_CurvesAlive);
    // Three animations start in each of the 1000 rounds. One is replaced and completes; the other
    // two are dropped by the reset or clear and must not count.
    EXPECT_EQ(1000, s_CompletionsRun);   // only the replacements
    EXPECT_EQ(registry_before, RegistryTables(L));
}
