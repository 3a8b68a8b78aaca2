// Picking, the frame's update and the teardown, and the render collection
// with its order and stencil clipping.
#include "test_gui.h"

#include <lua_source_ydf.h>

#include <qesdk/particle/particle.h>
#include <qetest/log_capture.h>

using namespace qeGui;
using namespace qeGuiTest;

namespace
{
    // One collected entry, copied out of the callback's arrays so that a test can examine it after
    // RenderScene has returned. m_Scoped tells an entry without a scope from one whose scope
    // happens to hold default values.
    struct Drawn
    {
        HNode        m_Node;
        uint64_t     m_Key;
        bool         m_Scoped;
        StencilScope m_Scope;
        float        m_Opacity;
    };
    struct Render
    {
        int                m_Calls = 0;
        std::vector<Drawn> m_Entries;
    };

    // The context is the Render given to RenderScene. Each call counts up but replaces the
    // entries, so a second call would show in m_Calls and not as doubled entries.
    void Collect(HScene, const RenderEntry* entries, const qeVMath::Matrix4*, const float* opacities,
                 const StencilScope** scopes, uint32_t count, void* context)
    {
        Render* render = (Render*)context;
        ++render->m_Calls;
        render->m_Entries.clear();
        for (uint32_t i = 0; i < count; ++i)
        {
            // A null scope leaves m_Scope at its defaults and m_Scoped false; the pointer may be
            // dereferenced only after the check below.
            Drawn d = {entries[i].m_Node, entries[i].m_RenderKey, scopes[i] != 0, StencilScope(), opacities[i]};
            if (scopes[i])
                d.m_Scope = *scopes[i];
            render->m_Entries.push_back(d);
        }
    }

    class GuiRenderTest : public GuiTest
    {
    protected:
        // Draws the scene into a fresh Render and hands it back by value. The callback has to come
        // exactly once, even for a scene with nothing to draw, so tests can read the entries
        // without checking the count again.
        Render RenderNow()
        {
            Render render;
            RenderSceneParams params = {Collect};
            RenderScene(m_Scene, params, &render);
            EXPECT_EQ(1, render.m_Calls);
            return render;
        }

        // Gives the nodes in drawing order. A visible stencil clipper stands in the list twice,
        // once for its stencil entry and once for its own drawing.
        std::vector<HNode> Order()
        {
            std::vector<HNode> order;
            for (const Drawn& d : RenderNow().m_Entries)
                order.push_back(d.m_Node);
            return order;
        }

        // A parent of 0 makes a root node. Chains can thus be built in a loop that starts from 0
        // and passes each result on as the next parent.
        HNode Clipper(HNode parent, bool inverted = false)
        {
            HNode node = parent ? ChildOf(parent) : Box();
            SetNodeClippingMode(m_Scene, node, CLIPPING_MODE_STENCIL);
            SetNodeClippingInverted(m_Scene, node, inverted);
            return node;
        }

        // The scope of a node's entries: the last one (a clipper's visible drawing).
        StencilScope ScopeOf(const Render& render, HNode node)
        {
            // The search runs backwards because a clipper's stencil entry comes before its visible
            // one. A forward search would return the scope that writes the stencil instead.
            for (auto it = render.m_Entries.rbegin(); it != render.m_Entries.rend(); ++it)
            {
                if (it->m_Node == node)
                {
                    EXPECT_TRUE(it->m_Scoped);
                    return it->m_Scope;
                }
            }
            ADD_FAILURE() << "node not drawn";
            return StencilScope();
        }

        // Follows the node's index into the clipping array kept on the context. The index is used
        // unchecked, so call this for stencil clippers and after RenderNow, as the tests here do.
        const ClippingNode& ClipEntry(HNode node)
        {
            return m_Context->m_StencilClippingNodes[N(node)->m_ClippingEntry];
        }
    };
}

TEST_F(GuiRenderTest, PickingUsesTheNodeRectangle)
{
    HNode node = Box(200, 100, 100, 50);
    // The node is centred on its position: x runs from 200 - 50 = 150 to 250 and y from 100 - 25 =
    // 75 to 125. Both corners in the table count as hits, so the edges are inclusive, and one unit
    // further out misses.
    const struct
    {
        float m_X, m_Y;
        bool  m_Hit;
    } cases[] = {{250, 125, true}, {150, 75, true}, {200, 100, true}, {251, 100, false}, {200, 126, false}};
    for (const auto& c : cases)
        EXPECT_EQ(c.m_Hit, PickNode(m_Scene, node, c.m_X, c.m_Y)) << c.m_X << ", " << c.m_Y;

    // Picking ignores enabled and visible.
    SetNodeEnabled(m_Scene, node, false);
    SetNodeVisible(m_Scene, node, false);
    EXPECT_TRUE(PickNode(m_Scene, node, 200, 100));

    // The local point is a fraction of the node's size, measured from its low corner: (225 - 150)
    // / 100 = 0.75 and (100 - 75) / 50 = 0.5.
    qeVMath::Vector3 local;
    ASSERT_TRUE(PickNodePoint(m_Scene, node, 225, 100, &local));
    EXPECT_NEAR(0.75f, local.x, 1e-5f);
    EXPECT_NEAR(0.5f, local.y, 1e-5f);
    EXPECT_EQ(0.0f, local.z);

    // Seen edge-on: points off the node's own line are never hit.
    SetNodeProperty(m_Scene, node, PROPERTY_EULER, qeVMath::Vector4(0, 90, 0, 0));
    // A quarter turn about y folds the width into depth and leaves a line at x = 200. The values
    // 150 and 250 lay on the edges before the turn; 200 itself is left out because it is on that
    // line.
    for (float x : {150.0f, 190.0f, 210.0f, 250.0f})
    {
        EXPECT_FALSE(PickNode(m_Scene, node, x, 100)) << x;
        EXPECT_FALSE(PickNodePoint(m_Scene, node, x, 100, &local)) << x;
    }
}

TEST_F(GuiRenderTest, EmptySceneRendersNothingOnce)
{
    // Bit 0 is raised by hand to show that rendering clears it even when there is no node to draw.
    m_Scene->m_ResolutionChanged = 1;
    Render render = RenderNow();
    EXPECT_TRUE(render.m_Entries.empty());
    EXPECT_EQ(0, m_Scene->m_ResolutionChanged & 1);
}

// Disabling a node removes its whole subtree, while an invisible node hides just itself and its
// child is still drawn. Zero alpha drops a plain box, but the clipper keeps both its entries and
// the node below it is collected too, although its alpha is also zero.
TEST_F(GuiRenderTest, VisibilityEnabledAndOpacity)
{
    HNode disabled = Box();
    HNode hidden_child = ChildOf(disabled);
    HNode invisible = Box();
    HNode shown_child = ChildOf(invisible);
    HNode transparent = Box();
    HNode clear_clipper = Clipper(0);
    HNode under_clipper = ChildOf(clear_clipper);
    SetNodeEnabled(m_Scene, disabled, false);
    SetNodeVisible(m_Scene, invisible, false);
    for (HNode node : {transparent, clear_clipper, under_clipper})
        SetNodeAlpha(m_Scene, node, 0.0f);
    std::vector<HNode> expected = {shown_child, clear_clipper, clear_clipper, under_clipper};
    EXPECT_EQ(expected, Order());
    (void)hidden_child;
}

TEST_F(GuiRenderTest, TreeOrderWithinLayersAndLayersFirst)
{
    // The indices follow the order of adding and start at 1, since index 0 belongs to the layer
    // that nodes are in by default.
    ASSERT_EQ(RESULT_OK, AddLayer(m_Scene, "low"));    // index 1
    ASSERT_EQ(RESULT_OK, AddLayer(m_Scene, "high"));   // index 2
    ASSERT_EQ(RESULT_OK, AddLayer(m_Scene, "top"));    // index 3
    HNode parent = Box();
    HNode child = ChildOf(parent);
    HNode sibling = Box();
    HNode layered_parent = Box();
    HNode low_child = ChildOf(layered_parent);
    HNode top_parent = Box();
    HNode inheriting = ChildOf(top_parent);
    SetNodeLayer(m_Scene, layered_parent, "high");
    SetNodeLayer(m_Scene, low_child, "low");
    SetNodeLayer(m_Scene, top_parent, "top");
    // The layer index outranks the tree: low_child (1) comes before its own parent (2). Within
    // layer 0 the tree order holds, and inheriting, which has no layer set, follows its parent
    // into layer 3.
    std::vector<HNode> expected = {parent, child, sibling, low_child, layered_parent, top_parent, inheriting};
    EXPECT_EQ(expected, Order());
    EXPECT_EQ(3u, GetNodeLayerIndex(m_Scene, inheriting));
}

// Clippers on one level are numbered within shared bits. The three roots need the values 1 to 3,
// which take two bits, mask 0x03. The single clipper under b gets the next bit, 0x04, and keeps
// b's value: 4 | 2 = 6, mask 0x07.
TEST_F(GuiRenderTest, SiblingClippersShareBitsAndChildLevelsNest)
{
    HNode a = Clipper(0);
    HNode b = Clipper(0);
    HNode c = Clipper(0);
    HNode inner = Clipper(b);
    HNode under_a = ChildOf(a);
    HNode under_inner = ChildOf(inner);
    Render render = RenderNow();

    const struct
    {
        HNode   m_Node;
        uint8_t m_Reference;
        uint8_t m_ChildTestMask;
    } cases[] = {{a, 1, 0x03}, {b, 2, 0x03}, {c, 3, 0x03}, {inner, 6, 0x07}};
    for (const auto& e : cases)
    {
        const ClippingNode& clip = ClipEntry(e.m_Node);
        // The shape scope writes the reference to the stencil and no colour. The child scope has
        // the same reference but writes nothing to the stencil, so drawing the children leaves the
        // clipper's mark intact.
        EXPECT_EQ(e.m_Reference, clip.m_ShapeScope.m_Reference);
        EXPECT_EQ(0xff, clip.m_ShapeScope.m_WriteMask);
        EXPECT_EQ(0, clip.m_ShapeScope.m_ColorMask);
        EXPECT_EQ(e.m_Reference, clip.m_ChildScope.m_Reference);
        EXPECT_EQ(e.m_ChildTestMask, clip.m_ChildScope.m_TestMask);
        EXPECT_EQ(0, clip.m_ChildScope.m_WriteMask);
    }
    // The inner shape is tested with its parent's mask, without its own new bit: 6 & 0x03 = 2,
    // which is b's reference.
    EXPECT_EQ(0x03, ClipEntry(inner).m_ShapeScope.m_TestMask);
    EXPECT_EQ(1, ScopeOf(render, under_a).m_Reference);
    EXPECT_EQ(6, ScopeOf(render, under_inner).m_Reference);
    EXPECT_EQ(0x07, ScopeOf(render, under_inner).m_TestMask);
    // A clipper's visible drawing is under its parent's clipping.
    EXPECT_EQ(2, ScopeOf(render, inner).m_Reference);

    // Stencil entry, visible entry, then what it clips.
    std::vector<HNode> order;
    for (const Drawn& d : render.m_Entries)
        order.push_back(d.m_Node);
    std::vector<HNode> expected = {a, a, under_a, b, b, inner, inner, under_inner, c, c};
    EXPECT_EQ(expected, order);

    // Hiding the clipper drops its visible entry but keeps the stencil entry, so ten entries
    // become nine.
    SetNodeClippingVisible(m_Scene, c, false);
    EXPECT_EQ(9u, RenderNow().m_Entries.size());
}

// Each inverted clipper in the chain takes a whole bit, from the top down: 0x80 for the first,
// 0x80 >> 7 = 0x01 for the eighth. With eight bits the ninth and tenth get reference 0.
TEST_F(GuiRenderTest, DeepInvertedClippingRunsOutOfBits)
{
    std::vector<HNode> chain;
    HNode parent = 0;
    for (int i = 0; i < 10; ++i)
    {
        parent = Clipper(parent, true);
        chain.push_back(parent);
    }
    qeTest::LogCapture log;
    // Rendering twice separates the two messages: the error is logged once in total, the warning
    // again for each node in each frame.
    RenderNow();
    RenderNow();
    int errors = 0, warnings = 0;
    for (const std::string& line : log.Take())
    {
        // Each comparison adds 0 or 1. The whole line has to match, including its prefix and the
        // newline.
        errors += line == "ERROR:GUI: Stencil buffer exceeded for inverted clipping node, clipping will not work as expected.\n";
        warnings += line == "WARNING:GUI: Stencil buffer exceeded, clipping will not work as expected.\n";
    }
    EXPECT_EQ(1, errors);
    EXPECT_EQ(2 * 2, warnings);   // the ninth and tenth, in each render
    EXPECT_EQ(0x80, ClipEntry(chain[0]).m_ShapeScope.m_Reference);
    EXPECT_EQ(0x01, ClipEntry(chain[7]).m_ShapeScope.m_Reference);
    EXPECT_EQ(0, ClipEntry(chain[8]).m_ShapeScope.m_Reference);
    EXPECT_EQ(0x80 | 0x40, ClipEntry(chain[1]).m_ChildScope.m_TestMask);
}

namespace
{
    // Shared by the callbacks below, which write their events here in the order they are called.
    // It outlives a single test, so a test that reads it clears it first.
    std::vector<std::string> s_Events;
    HScene s_Scene;
    HNode  s_Watched;

    // Records whether the watched node still exists when its animation completes, which reveals
    // the order of animation and deletion within one update.
    void WatchComplete(HScene scene, HNode, bool, void*, void*)
    {
        s_Events.push_back(IsNodeValid(scene, s_Watched) ? "animation, node present" : "animation, node gone");
    }
    void UpdateCustom(void*, HScene, HNode, uint32_t custom_type, void*, float dt)
    {
        s_Events.push_back("custom " + std::to_string(custom_type) + " " + std::to_string(dt));
    }
    void DeleteTexture(HScene, uint64_t name, void* texture)
    {
        s_Events.push_back("texture " + std::string(qeHashReverseSafe64(name)) + " " +
                           std::to_string((uintptr_t)texture));
    }
    void* NewTexture(HScene, uint64_t, uint32_t, uint32_t, int32_t, int32_t, const void*, uint32_t)
    {
        // The counter starts above zero, so no texture is null, and each one gets its own value.
        // The values are not real addresses and must not be dereferenced.
        static uintptr_t next = 100;
        return (void*)next++;
    }
}

TEST_F(GuiRenderTest, UpdateRunsAnimationsBeforeDeletions)
{
    s_Events.clear();
    m_Scene = NewScene([](NewSceneParams* p) { p->m_UpdateCustomNodeCallback = UpdateCustom; });
    s_Scene = m_Scene;
    HNode doomed = Box();
    HNode custom = NewNode(m_Scene, V3(0, 0), V3(1, 1), NODE_TYPE_CUSTOM, 7);
    s_Watched = doomed;
    EasingCurve linear = {};
    // The animation lasts as long as the single update below, 0.5 seconds, so it completes in the
    // same frame that removes the node.
    AnimateNodeHash(m_Scene, doomed, qeHashString64("position.x"), qeVMath::Vector4(1), linear, PLAYBACK_ONCE_FORWARD,
                    0.5f, 0.0f, WatchComplete, 0, 0);
    // This just marks the node. It stays valid through the animations of the next update and is
    // gone when that update returns.
    SetNodeDeleted(m_Scene, doomed, true);
    EXPECT_EQ(RESULT_OK, UpdateScene(m_Scene, 0.5f));
    std::vector<std::string> expected = {"animation, node present", "custom 7 0.500000"};
    EXPECT_EQ(expected, s_Events);
    EXPECT_FALSE(IsNodeValid(m_Scene, doomed));
    EXPECT_TRUE(IsNodeValid(m_Scene, custom));
    EXPECT_EQ(std::vector<HNode>{custom}, Order());
}

TEST_F(GuiRenderTest, DeletingSiblingsShrinksTheArrayWithoutSkipping)
{
    HNode parent = Box();
    HNode first = ChildOf(parent);
    HNode middle = ChildOf(parent);
    HNode last = ChildOf(parent);
    ASSERT_EQ(4u, m_Scene->m_Nodes.Size());
    // Two neighbours are marked together: removing the first must not make the update step over
    // the second.
    SetNodeDeleted(m_Scene, middle, true);
    SetNodeDeleted(m_Scene, last, true);
    UpdateScene(m_Scene, 0.016f);
    EXPECT_FALSE(IsNodeValid(m_Scene, middle));
    EXPECT_FALSE(IsNodeValid(m_Scene, last));
    EXPECT_EQ(std::vector<HNode>{first}, Children(parent));
    EXPECT_EQ(2u, GetNodeCount(m_Scene));
}

TEST_F(GuiRenderTest, ParticleNodeDeletedWhilePlayingWaitsForTheUpdate)
{
    qeParticle::HParticleContext particles = qeParticle::CreateContext(4, 16);
    // An effect without emitters: its instances sleep at once.
    qeParticle::HPrototype prototype = qeParticle::NewPrototype("", 0);
    ASSERT_NE(nullptr, prototype);
    m_Scene = NewScene([particles](NewSceneParams* p) {
        p->m_ParticlefxContext = particles;
        p->m_MaxParticlefx = 4;
    });
    ASSERT_EQ(RESULT_OK, AddParticlefx(m_Scene, "sparks", prototype));
    HNode node = NewNode(m_Scene, V3(0, 0), V3(1, 1), NODE_TYPE_PARTICLEFX, 0);
    ASSERT_EQ(RESULT_OK, SetNodeParticlefx(m_Scene, node, qeHashString64("sparks")));
    // Playing twice gives the node two instances, so the update has to release both before the
    // node can go.
    ASSERT_EQ(RESULT_OK, PlayNodeParticlefx(m_Scene, node, 0));
    ASSERT_EQ(RESULT_OK, PlayNodeParticlefx(m_Scene, node, 0));
    SetNodeDeleted(m_Scene, node, true);
    UpdateScene(m_Scene, 0.016f);
    // Both instances are asleep: both go, and the node with them.
    EXPECT_EQ(0u, GetParticlefxCount(m_Scene));
    EXPECT_FALSE(IsNodeValid(m_Scene, node));
    EXPECT_EQ(0u, GetNodeCount(m_Scene));
    // No instance is left by now. The prototype is deleted after the context that played it.
    qeParticle::DestroyContext(particles);
    qeParticle::DeletePrototype(prototype);
}

TEST_F(GuiRenderTest, FinalSceneHandsEveryDynamicTextureBackOnce)
{
    s_Events.clear();
    m_Scene = NewScene([](NewSceneParams* p) {
        p->m_NewTextureResourceCallback = NewTexture;
        p->m_DeleteTextureResourceCallback = DeleteTexture;
    });
    uint8_t pixels[4 * 4 * 4] = {};
    ASSERT_EQ(RESULT_OK, NewDynamicTexture(m_Scene, qeHashString64("a"), 4, 4, TEXTURE_FORMAT_RGBA, 0, false, pixels,
                                           sizeof(pixels)));
    ASSERT_EQ(RESULT_OK, NewDynamicTexture(m_Scene, qeHashString64("b"), 4, 4, TEXTURE_FORMAT_RGBA, 0, false, pixels,
                                           sizeof(pixels)));
    HNode marked = Box();
    // No update follows, so FinalScene itself has to remove the marked node.
    SetNodeDeleted(m_Scene, marked, true);
    EXPECT_EQ(RESULT_OK, FinalScene(m_Scene));
    EXPECT_EQ(2u, s_Events.size());
    EXPECT_EQ(0u, m_Scene->m_DynamicTextures.Size());
    EXPECT_FALSE(IsNodeValid(m_Scene, marked));
    EXPECT_EQ(1u, GetLayoutCount(m_Scene));
    // The second call finds no dynamic textures left, so the number of delete events stays at two.
    FinalScene(m_Scene);
    EXPECT_EQ(2u, s_Events.size());
}

TEST_F(GuiRenderTest, FailingUpdateStillRunsTheFrame)
{
    HScript script = NewScript(m_Context);
    ASSERT_NE(nullptr, script);
    // Both functions fail on purpose: update raises an error, and final returns a value, which is
    // treated as an error as well.
    std::string text = "function update(self, dt) error('broken update') end\n"
                       "function final(self) return 1 end\n";
    qeScriptYDF::LuaSource source;
    // Zeroing the struct first leaves the fields not set here at zero. The data pointer refers to
    // the bytes of text, which therefore has to stay alive while the script is loaded.
    memset(&source, 0, sizeof(source));
    source.m_Script.m_Data = (uint8_t*)text.data();
    source.m_Script.m_Count = (uint32_t)text.size();
    source.m_Filename = "/broken.gui_script";
    ASSERT_EQ(RESULT_OK, SetScript(script, &source));
    ASSERT_EQ(RESULT_OK, SetSceneScript(m_Scene, script));

    HNode moving = Box(0, 0);
    HNode doomed = Box();
    AnimateNodeHash(m_Scene, moving, qeHashString64("position.x"), qeVMath::Vector4(100), EasingCurve(),
                    PLAYBACK_ONCE_FORWARD, 1.0f, 0.0f, 0, 0, 0);
    SetNodeDeleted(m_Scene, doomed, true);
    {
        qeTest::LogCapture log;
        EXPECT_EQ(RESULT_SCRIPT_ERROR, UpdateScene(m_Scene, 0.5f));
    }
    // Half of the one-second animation from 0 to 100 gives 50, so the frame's time was applied
    // despite the script error.
    EXPECT_NEAR(50.0f, GetNodePosition(m_Scene, moving).x, 1e-3f);
    EXPECT_FALSE(IsNodeValid(m_Scene, doomed));

    // The final callback's wrong result is the teardown's result; the teardown runs.
    HNode marked = Box();
    SetNodeDeleted(m_Scene, marked, true);
    {
        qeTest::LogCapture log;
        EXPECT_EQ(RESULT_SCRIPT_ERROR, FinalScene(m_Scene));
    }
    EXPECT_FALSE(IsNodeValid(m_Scene, marked));
    // The scene lets go of the script before the script is deleted.
    SetSceneScript(m_Scene, 0);
    DeleteScript(script);
}
