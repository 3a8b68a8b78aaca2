// Flipbook playback on texture-set nodes and the particle instances of
// particle-effect nodes.
#include "test_gui.h"

#include <qesdk/particle/particle.h>
#include <qetest/log_capture.h>

using namespace qeGui;
using namespace qeGuiTest;

namespace
{
    // A texture set of 16 frames in a row of a 160 x 10 texture.
    struct FakeTextureSet
    {
        // Eight floats a frame, as four u, v pairs, so the corners of frame f begin at f * 8.
        float    m_TexCoords[16 * 8];
        uint8_t  m_Playback;
        uint8_t  m_FPS;
        // The length of the "run" animation, not of the texture set. That animation starts at
        // frame 2, so more than 14 would run past the 16 frames.
        uint32_t m_FrameCount;
    };

    // Called by the scene with the pointer given to SetNodeTextureObject. A result other than 0
    // means there is no such animation, which PlayNodeFlipbookAnim turns into
    // RESULT_RESOURCE_NOT_FOUND.
    int FetchAnim(void* texture_set, uint64_t anim, void* out)
    {
        FakeTextureSet* set = (FakeTextureSet*)texture_set;
        if (anim != qeHashString64("run"))
            return -1;
        FlipbookAnimDesc* desc = (FlipbookAnimDesc*)out;
        *desc = FlipbookAnimDesc();
        // Starting at 2 instead of 0 makes a frame number within the animation differ from one
        // within the set, so mixing them up fails a test.
        desc->m_Start = 2;
        // The end is exclusive: with ten frames it is 12 and the last frame shown is 11.
        desc->m_End = 2 + set->m_FrameCount;
        desc->m_Playback = set->m_Playback;
        desc->m_FPS = set->m_FPS;
        desc->m_TextureWidth = 160;
        desc->m_TextureHeight = 10;
        // Hands out the array itself, not a copy, so the set must stay alive while a node plays
        // from it.
        desc->m_TexCoords = set->m_TexCoords;
        return 0;
    }

    // Compared as a whole vector, which checks the number of reports and their values in one go.
    std::vector<bool> s_Finished;
    void OnComplete(HScene, HNode, bool finished, void*, void*) { s_Finished.push_back(finished); }

    class GuiFlipbookTest : public GuiTest
    {
    protected:
        // FetchAnim reads the fields on each call, so a test changes the animation by writing here
        // and then playing or refreshing.
        FakeTextureSet m_Set;
        HNode          m_Node = 0;

        void SetUp() override
        {
            GuiTest::SetUp();
            s_Finished.clear();
            // The scene is replaced by one that looks up animations through FetchAnim. This has to
            // come before the node is made, as a node handle belongs to its scene.
            m_Scene = NewScene([](NewSceneParams* p) { p->m_FetchTextureSetAnimCallback = FetchAnim; });
            for (int f = 0; f < 16; ++f)
            {
                // u across the frame's sixteenth of the texture, v over all of it.
                float u0 = f / 16.0f, u1 = (f + 1) / 16.0f;
                // The corners run from the left edge at v 0 to v 1, then the right edge at v 1
                // back to v 0. Frame 3, for example, spans u from 0.1875 to 0.25.
                float corners[8] = {u0, 0.0f, u0, 1.0f, u1, 1.0f, u1, 0.0f};
                memcpy(&m_Set.m_TexCoords[f * 8], corners, sizeof(corners));
            }
            // Ten frames at 10 a second give the round duration of 1 s that the tests count with.
            m_Set.m_FPS = 10;
            m_Set.m_FrameCount = 10;
            m_Set.m_Playback = PLAYBACK_ONCE_FORWARD;
            m_Node = Box();
            SetNodeTextureObject(m_Scene, m_Node, NODE_TEXTURE_TYPE_TEXTURE_SET, &m_Set);
        }

        Result Play(float offset = 0.0f)
        {
            return PlayNodeFlipbookAnim(m_Scene, m_Node, "run", offset, 1.0f, OnComplete, 0, 0);
        }
    };
}

TEST_F(GuiFlipbookTest, DurationFollowsFramesAndPlayback)
{
    struct Case
    {
        Playback m_Playback;
        float    m_Duration;
    };
    // The duration is frames divided by frames per second, 10 / 10 = 1 s. Ping-pong goes there and
    // back and takes twice that.
    const Case cases[] = {{PLAYBACK_ONCE_FORWARD, 1.0f}, {PLAYBACK_ONCE_PINGPONG, 2.0f}, {PLAYBACK_LOOP_BACKWARD, 1.0f}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Playback);
        m_Set.m_Playback = c.m_Playback;
        // From the second row on this also replaces the animation of the row before, which adds an
        // unfinished report to s_Finished.
        ASSERT_EQ(RESULT_OK, Play());
        // Playing a flipbook is an animation of the node's cursor float, so it is found by the
        // address of that float.
        Animation* a = FindAnimation(m_Scene, m_Node, &N(m_Node)->m_FlipbookCursor);
        ASSERT_NE(nullptr, a);
        EXPECT_FLOAT_EQ(c.m_Duration, a->m_Duration);
        EXPECT_EQ(qeHashString64("run"), GetNodeFlipbookAnimId(m_Scene, m_Node));
    }
    // Once forward over 1 s finishes in the tenth step of 0.1 s.
    m_Set.m_Playback = PLAYBACK_ONCE_FORWARD;
    ASSERT_EQ(RESULT_OK, Play());
    s_Finished.clear();   // the replaced one's report
    for (int i = 0; i < 9; ++i)
        UpdateAnimations(m_Scene, 0.1f);
    // At 0.9 s the missing 0.1 s is more than half a step, so the animation may not be rounded up
    // to its end yet.
    EXPECT_TRUE(s_Finished.empty());
    UpdateAnimations(m_Scene, 0.1f);
    EXPECT_EQ(std::vector<bool>{true}, s_Finished);
    // The cursor stands at 1, which must show the last frame, 2 + 10 - 1 = 11, and not the one
    // after it.
    EXPECT_EQ(11, GetNodeAnimationFrame(m_Scene, m_Node));
}

TEST_F(GuiFlipbookTest, OffsetsAndCursors)
{
    m_Set.m_Playback = PLAYBACK_LOOP_BACKWARD;
    // An offset starts playback part of the way in: 0.5 of a 1 s animation means 0.5 s already
    // elapsed.
    ASSERT_EQ(RESULT_OK, Play(0.5f));
    EXPECT_EQ(0.5f, GetNodeFlipbookCursor(m_Scene, m_Node));
    EXPECT_FLOAT_EQ(0.5f, FindAnimation(m_Scene, m_Node, &N(m_Node)->m_FlipbookCursor)->m_Elapsed);
    EXPECT_EQ(1.0f, GetNodeFlipbookPlaybackRate(m_Scene, m_Node));

    m_Set.m_FrameCount = 4;
    m_Set.m_Playback = PLAYBACK_ONCE_FORWARD;
    ASSERT_EQ(RESULT_OK, Play());
    EXPECT_EQ(4, GetNodeAnimationFrameCount(m_Scene, m_Node));
    // The frame is the start plus the cursor times four, rounded down and held to the last frame:
    // 0.25 gives 2 + 1, while 1.0 would give 2 + 4 and is held at 2 + 3. Cursors outside 0 to 1
    // are clamped first, so 7 acts as 1 and -1 as 0.
    const struct
    {
        float   m_Cursor;
        int32_t m_Frame;
    } cases[] = {{1.0f, 2 + 3}, {0.25f, 2 + 1}, {0.0f, 2}, {7.0f, 2 + 3}, {-1.0f, 2}};
    for (const auto& c : cases)
    {
        SetNodeFlipbookCursor(m_Scene, m_Node, c.m_Cursor);
        EXPECT_EQ(c.m_Frame, GetNodeAnimationFrame(m_Scene, m_Node)) << c.m_Cursor;
    }
    SetNodeFlipbookCursor(m_Scene, m_Node, 0.25f);
    // A pointer comparison: the coordinates come straight from the set's array. Cursor 0.25 is
    // frame 1 of the animation and so frame 3 of the set.
    EXPECT_EQ(m_Set.m_TexCoords + 3 * 8, GetNodeAnimationFrameCoords(m_Scene, m_Node));
}

TEST_F(GuiFlipbookTest, StillFrameCompletesDuringThePlayAndSizesTheNode)
{
    m_Set.m_Playback = PLAYBACK_NONE;
    // The automatic size mode lets the play call write the size of the shown frame into the node.
    SetNodeSizeMode(m_Scene, m_Node, SIZE_MODE_AUTO);
    ASSERT_EQ(RESULT_OK, Play(0.5f));
    // No update has run, so the report came from within Play. A caller's completion function must
    // be ready for that before the call returns.
    EXPECT_EQ(std::vector<bool>{true}, s_Finished);
    EXPECT_EQ(0u, GetAnimationCount(m_Scene));
    // The offset chooses the still frame: 0.5 * 10 = 5 frames after frame 2.
    EXPECT_EQ(0.5f, GetNodeFlipbookCursor(m_Scene, m_Node));
    // Frame 7: a sixteenth of 160 wide, 10 high.
    EXPECT_FLOAT_EQ(10.0f, GetNodeSize(m_Scene, m_Node).x);
    EXPECT_FLOAT_EQ(10.0f, GetNodeSize(m_Scene, m_Node).y);
}

TEST_F(GuiFlipbookTest, FailuresLeaveNoAnimation)
{
    qeTest::LogCapture log;
    HNode plain = Box();
    EXPECT_EQ(RESULT_INVAL_ERROR, PlayNodeFlipbookAnim(m_Scene, plain, "run", 0.0f, 1.0f, 0, 0, 0));
    EXPECT_TRUE(log.Contains("ERROR:GUI: PlayNodeFlipbookAnim called with node not containing animation."));
    // The cast selects the overload taking a hash; a bare 0 could equally be a null name and would
    // not compile.
    EXPECT_EQ(RESULT_INVAL_ERROR, PlayNodeFlipbookAnim(m_Scene, m_Node, (uint64_t)0, 0.0f, 1.0f, 0, 0, 0));
    EXPECT_TRUE(log.Contains("ERROR:GUI: PlayNodeFlipbookAnim called with invalid anim name."));

    // Starts a real animation first, so that the failing call below has something to stop.
    ASSERT_EQ(RESULT_OK, Play());
    EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, PlayNodeFlipbookAnim(m_Scene, m_Node, "walk", 0.0f, 1.0f, 0, 0, 0));
    EXPECT_TRUE(log.Contains("WARNING:GUI: The animation 'walk' could not be found."));
    // A failed lookup does not keep the old animation: the id goes to 0, the frame to -1 and the
    // description to null.
    EXPECT_EQ(0u, GetNodeFlipbookAnimId(m_Scene, m_Node));
    EXPECT_EQ(-1, GetNodeAnimationFrame(m_Scene, m_Node));
    EXPECT_EQ(nullptr, GetNodeAnimationDesc(m_Scene, m_Node));
    // The old animation was only cancelled by the failed call; a step of no length is enough to
    // take its entry out.
    UpdateAnimations(m_Scene, 0.0f);
    EXPECT_EQ(0u, GetAnimationCount(m_Scene));
}

TEST_F(GuiFlipbookTest, RefreshRestartsOnlyAChangedAnimation)
{
    ASSERT_EQ(RESULT_OK, Play());
    UpdateAnimations(m_Scene, 0.5f);
    RefreshNodeFlipbook(m_Scene, N(m_Node));
    // Nothing in the description differs, so the refresh must leave playback where it was.
    EXPECT_FLOAT_EQ(0.5f, GetNodeFlipbookCursor(m_Scene, m_Node));
    // Ten frames at 20 a second last 0.5 s. The change counts only once the refresh fetches the
    // description again.
    m_Set.m_FPS = 20;
    RefreshNodeFlipbook(m_Scene, N(m_Node));
    EXPECT_EQ(0.0f, GetNodeFlipbookCursor(m_Scene, m_Node));
    EXPECT_FLOAT_EQ(0.5f, FindAnimation(m_Scene, m_Node, &N(m_Node)->m_FlipbookCursor)->m_Duration);
    // The restarted animation keeps the completion: one report, at its end.
    UpdateAnimations(m_Scene, 0.5f);
    // Also shows that the restart was silent: a report from the interrupted run would have put a
    // false in front.
    EXPECT_EQ(std::vector<bool>{true}, s_Finished);
}

namespace
{
    class GuiParticlefxTest : public GuiTest
    {
    protected:
        qeParticle::HParticleContext m_Particles = 0;
        qeParticle::HPrototype       m_Prototype = 0;

        void SetUp() override
        {
            GuiTest::SetUp();
            m_Particles = qeParticle::CreateContext(8, 16);
            // An effect without emitters: its instances sleep at once.
            m_Prototype = qeParticle::NewPrototype("", 0);
        }
        void TearDown() override
        {
            // Runs first, while the particle context and the prototype handed to the scenes still
            // exist. The prototype goes last, after the context that made instances of it.
            GuiTest::TearDown();
            qeParticle::DestroyContext(m_Particles);
            qeParticle::DeletePrototype(m_Prototype);
        }
        // Returns a scene of its own and leaves m_Scene as it is, so tests must pass the result on
        // to each call.
        HScene ParticleScene(uint32_t max_alive)
        {
            // A lambda can capture a local by value but not a member, hence the copy.
            qeParticle::HParticleContext particles = m_Particles;
            HScene scene = NewScene([particles, max_alive](NewSceneParams* p) {
                p->m_ParticlefxContext = particles;
                p->m_MaxParticlefx = max_alive;
            });
            // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this
            // function has to return a scene.
            EXPECT_EQ(RESULT_OK, AddParticlefx(scene, "sparks", m_Prototype));
            return scene;
        }
    };
}

TEST_F(GuiParticlefxTest, PlaysStopsAndCleansUp)
{
    HScene scene = ParticleScene(4);
    HNode node = NewNode(scene, V3(10, 20), V3(1, 1), NODE_TYPE_PARTICLEFX, 0);
    ASSERT_EQ(RESULT_OK, SetNodeParticlefx(scene, node, qeHashString64("sparks")));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(RESULT_OK, PlayNodeParticlefx(scene, node, 0));
    // Playing again adds an instance beside the earlier ones instead of replacing them, so one
    // node can have several alive.
    EXPECT_EQ(3u, GetParticlefxCount(scene));
    EXPECT_EQ((void*)m_Prototype, scene->m_AliveParticleInstances[2].m_Prototype);
    // The node remembers only the instance started last, which is the last entry of the list.
    EXPECT_EQ(scene->m_AliveParticleInstances[2].m_Instance, GetNode(scene, node)->m_ParticleInstance);
    EXPECT_EQ(RESULT_OK, StopNodeParticlefx(scene, node, true));
    EXPECT_EQ(RESULT_OK, SetNodeParticlefxConstant(scene, node, 1, 2, qeVMath::Vector4(1)));
    EXPECT_EQ(RESULT_OK, ResetNodeParticlefxConstant(scene, node, 1, 2));
    // Instances of an effect without emitters are asleep.
    UpdateParticlefx(scene);
    EXPECT_EQ(0u, GetParticlefxCount(scene));
    // The instance has been removed, so the node may not keep its handle; the node itself stays
    // valid.
    EXPECT_EQ(0u, GetNode(scene, node)->m_ParticleInstance);
    EXPECT_TRUE(IsNodeValid(scene, node));
}

TEST_F(GuiParticlefxTest, Refusals)
{
    // Room for no instances at all, which makes a play call fail even when the node is set up
    // properly.
    HScene none = ParticleScene(0);
    HNode node = NewNode(none, V3(0, 0), V3(1, 1), NODE_TYPE_PARTICLEFX, 0);
    HNode box = NewNode(none, V3(0, 0), V3(1, 1), NODE_TYPE_BOX, 0);
    qeTest::LogCapture log;
    // Both the missing effect and the full buffer apply here. The result shows that the effect is
    // checked first.
    EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, PlayNodeParticlefx(none, node, 0));
    EXPECT_TRUE(log.Contains("ERROR:GUI: Particle FX node does not have a particle fx set"));
    ASSERT_EQ(RESULT_OK, SetNodeParticlefx(none, node, qeHashString64("sparks")));
    EXPECT_EQ(RESULT_OUT_OF_RESOURCES, PlayNodeParticlefx(none, node, 0));
    EXPECT_TRUE(log.Contains("ERROR:GUI: Particle FX gui component buffer is full (0), component disregarded. "
                             "Increase 'gui.max_particlefx_count' as needed"));
    // The box has no effect either, so this result shows that the node type is checked before
    // anything else.
    EXPECT_EQ(RESULT_WRONG_TYPE, PlayNodeParticlefx(none, box, 0));
    EXPECT_EQ(RESULT_WRONG_TYPE, StopNodeParticlefx(none, box, false));
    EXPECT_EQ(RESULT_WRONG_TYPE, SetNodeParticlefxConstant(none, box, 1, 2, qeVMath::Vector4(1)));
    EXPECT_EQ(RESULT_WRONG_TYPE, ResetNodeParticlefxConstant(none, box, 1, 2));
}

TEST_F(GuiParticlefxTest, StretchFallsBackToFitWithOneWarning)
{
    HScene scene = ParticleScene(4);
    qeTest::LogCapture log;
    for (int i = 0; i < 2; ++i)
    {
        HNode node = NewNode(scene, V3(0, 0), V3(1, 1), NODE_TYPE_PARTICLEFX, 0);
        SetNodeId(scene, node, "fx");
        SetNodeAdjustMode(scene, node, ADJUST_STRETCH);
        ASSERT_EQ(RESULT_OK, SetNodeParticlefx(scene, node, qeHashString64("sparks")));
        ASSERT_EQ(RESULT_OK, PlayNodeParticlefx(scene, node, 0));
        // The mode is changed on the node itself, so later reads see ADJUST_FIT and not the mode
        // that was set.
        EXPECT_EQ(ADJUST_FIT, GetNodeAdjustMode(scene, node));
    }
    int warnings = 0;
    for (const std::string& line : log.Take())
        warnings += line.find("Adjust mode \"Stretch\" is not supported by particlefx nodes") != std::string::npos;
    // An upper bound: two nodes falling back must not log two warnings.
    EXPECT_GE(1, warnings);
}
