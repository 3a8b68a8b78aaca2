// The animation side of the "dragonbones" module through real scripts:
// fades, play times and time scales, bone offsets, slot changes, flips,
// skins and events delivered to a callback owned by a script instance.
// The "knight" fixture: bones root and arm (10 below root), slots body
// (image, displays body and hand) and flag (unweighted mesh on arm);
// "walk" (24 frames at 24 fps, loops) moves arm 1 unit a frame in x, shows
// "hand" from frame 12, fires "step" at frame 12 and deforms the flag;
// "jump" holds arm at x 40; "none" shows "hand".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../engine/script/src/test/test_script.h"
#include "dragonbones/opengl/opengl_slot.h"
#include "dragonbones/runtime/animation.h"
#include "dragonbones/script_dragonbones.h"
#include "test_dragonbones_fixture.h"

using namespace qeDragonBonesTest;

namespace
{
    // Ends in a space so that more Lua can be appended directly. It sets inst as a global, which
    // is how later Run calls and Instance() find the same instance, and it needs the KNIGHT and
    // KNIGHT_ATLAS globals that SetUp stores first.
    static const char* const LOAD = "inst = dragonbones.create() dragonbones.load_data(inst, KNIGHT, KNIGHT_ATLAS) ";

    // Gives the tests an owner for their callbacks: SetUp builds a script instance around m_Owner,
    // publishes it as the global OWNER and makes it current, and TearDown undoes this while the
    // Lua state is still there.
    class DragonBonesAnimationTest : public DragonBonesScriptTest
    {
    protected:
        // The Lua userdata made in SetUp holds a pointer to this member, not a copy. A test can
        // therefore change the owner's identity by writing a field here, and Lua must let go of
        // the userdata before the fixture ends.
        qeScriptTest::TestInstance m_Owner = {};

        void SetUp() override
        {
            // Has to come first, because everything below works on the Lua state and the helpers
            // of the base fixture.
            DragonBonesScriptTest::SetUp();
            SetBytes("KNIGHT", ReadFixture("knight_ske.json"));
            SetBytes("KNIGHT_ATLAS", ReadFixture("knight_tex.json"));
            // A script instance as game-object scripts make them, current while the tests' Lua runs.
            uint32_t hashes[3];
            // Registers the instance types before the metatable is looked up by name further down;
            // without it the lookup would find nil and OWNER would be a plain userdata without its
            // type.
            qeScriptTest::RegisterTestInstanceTypes(L, hashes);
            m_Owner.m_Valid = true;
            m_Owner.m_UniqueScriptId = qeScript::NewUniqueScriptId();
            lua_newtable(L);
            // Held in the registry under a reference that TearDown releases with the matching
            // Unref.
            m_Owner.m_ContextTableRef = qeScript::Ref(L, LUA_REGISTRYINDEX);
            *(qeScriptTest::TestInstance**)lua_newuserdata(L, sizeof(qeScriptTest::TestInstance*)) = &m_Owner;
            luaL_getmetatable(L, qeScriptTest::InstanceTypeName(qeScriptTest::KIND_SCRIPT));
            lua_setmetatable(L, -2);
            // Setting a global pops its value, so the userdata is duplicated: one copy becomes
            // OWNER and the other stays on the stack for SetInstance.
            lua_pushvalue(L, -1);
            lua_setglobal(L, "OWNER");
            qeScript::SetInstance(L);
        }

        void TearDown() override
        {
            // Clears both the global and the current instance, since each leads to a userdata
            // pointing into this fixture. All of this needs L, so the base TearDown comes last.
            lua_pushnil(L);
            lua_setglobal(L, "OWNER");
            lua_pushnil(L);
            qeScript::SetInstance(L);
            qeScript::Unref(L, LUA_REGISTRYINDEX, m_Owner.m_ContextTableRef);
            DragonBonesScriptTest::TearDown();
        }

        // Looks the instance up afresh on each call instead of keeping a pointer, so it follows
        // whatever inst refers to after a reload or a destroy.
        qeDragonBones::ArmatureInstance* Instance()
        {
            return InstanceIn("inst");
        }

        // Needs a live inst with a loaded armature, because the result of Instance() is
        // dereferenced directly. Call it before the script destroys inst.
        dragonBones::Bone* Arm()
        {
            return Instance()->m_Armature->getBone("arm");
        }

        // Has the same precondition as Arm().
        dragonBones::Slot* Slot(const char* name)
        {
            return Instance()->m_Armature->getSlot(name);
        }
    };

    TEST_F(DragonBonesAnimationTest, AllFunctionsAreRegistered)
    {
        // The strings must match the registered keys letter for letter, get_anination_names
        // included, because scripts call the functions by these names.
        const char* functions[] = {"fade_in_animation", "get_anination_names", "stop_animation", "set_bone_position",
                                   "set_bone_rotation", "set_bone_scale", "reset_bone", "get_no_slots", "set_slot_visibility",
                                   "set_slot_display_index", "set_slot_scale", "get_slot_in_point", "set_flip_x", "set_flip_y",
                                   "add_event_callback", "disable_event_callback", "replace_skin"};
        for (const char* function : functions)
            EXPECT_EQ("", Run(std::string("assert(type(dragonbones.") + function + ") == 'function')")) << function;
        // Counts every entry of the module table: the 17 names above and 7 more. Registering or
        // dropping a function changes the count and fails here until the number is updated.
        EXPECT_EQ("", Run("n = 0 for _ in pairs(dragonbones) do n = n + 1 end assert(n == 24)"));
    }

    TEST_F(DragonBonesAnimationTest, NamesAndSlotCount)
    {
        // The names come back in a 1-based Lua list in the order shown. For an instance without
        // data, and for nil, select('#') proves that no value at all is returned; comparing with
        // nil could not tell that from a returned nil.
        EXPECT_EQ("", Run(std::string(LOAD) + "names = dragonbones.get_anination_names(inst)"
                                              " assert(#names == 3 and names[1] == 'walk' and names[2] == 'jump' and names[3] == 'none')"
                                              " assert(dragonbones.get_no_slots(inst) == 2)"
                                              " bare = dragonbones.create()"
                                              " assert(select('#', dragonbones.get_anination_names(bare)) == 0)"
                                              " assert(select('#', dragonbones.get_anination_names(nil)) == 0)"
                                              " dragonbones.destroy(bare) dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesAnimationTest, TimeScaleAndDefaults)
    {
        // 0.25 s at 24 fps is frame 6, and walk moves arm one unit a frame, so x is 6.
        EXPECT_EQ("", Run(std::string(LOAD) + "dragonbones.fade_in_animation(inst, 'walk') dragonbones.update(inst, 0.25)"));
        ASSERT_EQ(1u, Instance()->m_Armature->getAnimation()->getStates().size());
        const dragonBones::AnimationState* state = Instance()->m_Armature->getAnimation()->getStates()[0];
        // The values in force when no options table is passed: normal speed, layer 0 and a play
        // count of 0, with which walk keeps repeating.
        EXPECT_EQ(1.0f, state->timeScale);
        EXPECT_EQ(0, state->layer);
        EXPECT_EQ(0u, state->playTimes);
        EXPECT_NEAR(6.0f, Arm()->animationPose.x, 1e-4);
        // Looping: past its 1 s the pose starts again.
        EXPECT_EQ("", Run("dragonbones.update(inst, 1.0)"));
        // 1.25 s in total wraps to 0.25 s of the second round, which is frame 6 again. The
        // tolerance is wider than before because the wrapped time carries more rounding.
        EXPECT_NEAR(6.0f, Arm()->animationPose.x, 1e-3);
        EXPECT_TRUE(state->isPlaying());

        // In Lua, layer = nil stores no key, so this also covers an absent option next to a given
        // one. At double speed 0.25 s counts as 0.5 s, which is frame 12 and x 12.
        EXPECT_EQ("", Run("dragonbones.fade_in_animation(inst, 'walk', {time_scale = 2, layer = nil}) dragonbones.update(inst, 0.25)"));
        EXPECT_NEAR(12.0f, Arm()->animationPose.x, 1e-4);
        // An option of the wrong type is a Lua error, not a silent fall back to the default.
        EXPECT_NE("", Run("dragonbones.fade_in_animation(inst, 'walk', {time_scale = 'fast'})"));
        // 7 == 7 evaluates to the boolean true. A bare number would be a poor test, since Lua
        // converts numbers to strings on request.
        EXPECT_NE("", Run("dragonbones.fade_in_animation(inst, 7 == 7)"));
        EXPECT_EQ("", Run("dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesAnimationTest, UnknownAnimationStartsNothing)
    {
        // Both calls return normally, so Run reports no error; the log lines checked below are
        // what tells an unknown name from a missing instance.
        EXPECT_EQ("", Run(std::string(LOAD) + "dragonbones.fade_in_animation(inst, 'fly') dragonbones.fade_in_animation(nil, 'walk')"));
        EXPECT_TRUE(m_Log->Contains("INFO:DRAGONBONESEXT: FadeIn: No such animation fly."));
        EXPECT_TRUE(m_Log->Contains("INFO:DRAGONBONESEXT: FadeIn: No instance or armature."));
        EXPECT_TRUE(Instance()->m_Armature->getAnimation()->getStates().empty());
        EXPECT_EQ("", Run("dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesAnimationTest, FadeBlendsTwoPosesHalfway)
    {
        // Without fade_in_time jump has its full weight after this update, so the blend below
        // starts from a known x of 40.
        EXPECT_EQ("", Run(std::string(LOAD) + "dragonbones.fade_in_animation(inst, 'jump') dragonbones.update(inst, 0.1)"));
        EXPECT_NEAR(40.0f, Arm()->animationPose.x, 1e-4);
        // Halfway through the fade: jump at weight 0.5, walk (at frame 6) at 0.5.
        EXPECT_EQ("", Run("dragonbones.fade_in_animation(inst, 'walk', {fade_in_time = 0.5}) dragonbones.update(inst, 0.25)"));
        // 0.25 s of a 0.5 s fade gives weight 0.5, so x is 20 + 3 = 23.
        EXPECT_NEAR(0.5f * 40.0f + 0.5f * 6.0f, Arm()->animationPose.x, 1e-3);
        // Faded out, jump is gone.
        EXPECT_EQ("", Run("dragonbones.update(inst, 0.25)"));
        // The fade's full 0.5 s have passed, so the outgoing state is removed from the list and
        // not merely left at weight 0. Walk has run for the same 0.5 s, which puts it at frame 12.
        ASSERT_EQ(1u, Instance()->m_Armature->getAnimation()->getStates().size());
        EXPECT_EQ("walk", Instance()->m_Armature->getAnimation()->getStates()[0]->name);
        EXPECT_NEAR(12.0f, Arm()->animationPose.x, 1e-3);
        EXPECT_EQ("", Run("dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesAnimationTest, HigherLayerLeavesTheRestToLowerOnes)
    {
        // A time scale of 0 holds walk at frame 0, where its share of x is 0. Jump goes on another
        // layer, so it does not fade walk out as it would on the same one.
        EXPECT_EQ("", Run(std::string(LOAD) + "dragonbones.fade_in_animation(inst, 'walk', {time_scale = 0})"
                                              " dragonbones.fade_in_animation(inst, 'jump', {layer = 1, fade_in_time = 1})"
                                              " dragonbones.update(inst, 0.25)"));
        // Both play: jump at 0.25 on top, walk (frame 0) gets the other 0.75.
        EXPECT_EQ(2u, Instance()->m_Armature->getAnimation()->getStates().size());
        // After 0.25 s of a 1 s fade jump has weight 0.25, so x is 0.25 * 40 + 0.75 * 0 = 10.
        EXPECT_NEAR(0.25f * 40.0f, Arm()->animationPose.x, 1e-3);
        EXPECT_EQ("", Run("dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesAnimationTest, StopKeepsThePose)
    {
        // Putting jump on layer 1 keeps walk's state alive beside it, so that stopping one by name
        // can be told apart from stopping both.
        EXPECT_EQ("", Run(std::string(LOAD) + "dragonbones.fade_in_animation(inst, 'walk')"
                                              " dragonbones.fade_in_animation(inst, 'jump', {layer = 1})"
                                              " dragonbones.update(inst, 0.25) dragonbones.stop_animation(inst, 'walk')"));
        EXPECT_TRUE(m_Log->Contains("INFO:DRAGONBONESEXT: Stopping animation: 'walk'."));
        // A reference to the live list, read again after the next script. No fade is started in
        // between, so the indices still stand for the same states: walk at 0 and jump at 1.
        const std::vector<dragonBones::AnimationState*>& states = Instance()->m_Armature->getAnimation()->getStates();
        ASSERT_EQ(2u, states.size());
        // A stopped state stays in the list, which is what keeps its pose in effect.
        EXPECT_FALSE(states[0]->isPlaying());
        EXPECT_TRUE(states[1]->isPlaying());
        EXPECT_EQ("", Run("dragonbones.stop_animation(inst, '') dragonbones.update(inst, 0.25)"));
        EXPECT_FALSE(states[1]->isPlaying());
        // Another 0.25 s went by after the stop, yet walk's time is still 0.25 and not 0.5: a
        // stopped state does not advance.
        EXPECT_NEAR(0.25f, states[0]->getCurrentTime(), 1e-5);
        EXPECT_NE("", Run("dragonbones.stop_animation(inst, {})"));
        // A nil instance is accepted here without an error, while the bone setters raise one.
        EXPECT_EQ("", Run("dragonbones.stop_animation(nil, 'walk') dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesAnimationTest, BoneOffsets)
    {
        // The second call replaces the first position instead of adding to it: x ends at 5, not 6.
        // An update of 0 seconds applies the offset without moving time.
        EXPECT_EQ("", Run(std::string(LOAD) + "dragonbones.set_bone_position(inst, 'arm', 1, 2)"
                                              " dragonbones.set_bone_position(inst, 'arm', 5, 3) dragonbones.update(inst, 0)"));
        // y-down data in y-up space: arm sits 10 (+3) below the root.
        EXPECT_FLOAT_EQ(5.0f, Arm()->globalTransformMatrix.tx);
        EXPECT_FLOAT_EQ(-13.0f, Arm()->globalTransformMatrix.ty);
        // After a reset the arm is back at its setup place of (0, -10).
        EXPECT_EQ("", Run("dragonbones.reset_bone(inst, 'arm') dragonbones.update(inst, 0)"));
        EXPECT_FLOAT_EQ(0.0f, Arm()->globalTransformMatrix.tx);
        EXPECT_FLOAT_EQ(-10.0f, Arm()->globalTransformMatrix.ty);
        // reset_bone takes the offset out of the computed matrix but leaves the stored values
        // alone, so the matrix has x 0 while the offset still has x 5.
        EXPECT_FLOAT_EQ(5.0f, Arm()->offset.x);
        // The stored position comes back with the new rotation.
        EXPECT_EQ("", Run("dragonbones.set_bone_rotation(inst, 'arm', math.pi / 2) dragonbones.update(inst, 0)"));
        EXPECT_FLOAT_EQ(5.0f, Arm()->globalTransformMatrix.tx);
        // A quarter turn gives cosine 0 in a and sine 1 in b; b is negative for the same y-up
        // reason that makes ty negative.
        EXPECT_NEAR(0.0f, Arm()->globalTransformMatrix.a, 1e-6);
        EXPECT_NEAR(-1.0f, Arm()->globalTransformMatrix.b, 1e-6);
        EXPECT_EQ("", Run("dragonbones.set_bone_scale(inst, 'arm', 2, 3) dragonbones.update(inst, 0)"));
        // The quarter turn is still stored, so the x scale of 2 shows up in b as -1 * 2, while the
        // y scale of 3 acts on the other axis.
        EXPECT_NEAR(-2.0f, Arm()->globalTransformMatrix.b, 1e-5);
        // Empties the log, so that the check below sees nothing but what the two calls on the
        // unknown bone write.
        m_Log->Take();
        EXPECT_EQ("", Run("dragonbones.set_bone_position(inst, 'leg', 1, 1) dragonbones.reset_bone(inst, 'leg')"));
        // An unknown bone is passed over with neither an error nor a message, whereas an unknown
        // slot given to set_slot_visibility is logged.
        EXPECT_TRUE(m_Log->Take().empty());
        EXPECT_NE("", Run("dragonbones.set_bone_position(inst, 'arm', 'x', 1)"));
        EXPECT_NE(std::string::npos, Run("dragonbones.set_bone_position(nil, 'arm', 1, 1)").find("Invalid DragonBones instance."));
        EXPECT_EQ("", Run("dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesAnimationTest, PinnedDisplayIgnoresOtherAnimations)
    {
        // 0.6 s is frame 14.4, past the switch to "hand" at frame 12, so display 1 is showing
        // before the pin is set.
        EXPECT_EQ("", Run(std::string(LOAD) + "dragonbones.fade_in_animation(inst, 'walk') dragonbones.update(inst, 0.6)"));
        EXPECT_EQ(1, Slot("body")->getDisplayIndex());
        // Walk reaches 1.2 s and then 1.7 s, which is 0.7 s into its second round. That is past
        // frame 12 again, so without the pin the slot would be back on display 1.
        EXPECT_EQ("", Run("dragonbones.set_slot_display_index(inst, 'body', 0) dragonbones.update(inst, 0.6)"
                          " dragonbones.update(inst, 0.5)"));
        EXPECT_EQ(0, Slot("body")->getDisplayIndex());
        // An unknown slot name raises no error. The pin does give way to the animation called
        // "none", so the body moves on to its display 1.
        EXPECT_EQ("", Run("dragonbones.set_slot_display_index(inst, 'nope', 0)"
                          " dragonbones.fade_in_animation(inst, 'none') dragonbones.update(inst, 0.01)"));
        EXPECT_EQ(1, Slot("body")->getDisplayIndex());
        EXPECT_EQ("", Run("dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesAnimationTest, HiddenSlotLeavesBothBufferFunctions)
    {
        // A hidden slot leaves its place empty: the flag stays at index 2, so the table has a hole
        // and ipairs would stop at once. The batch loses the body's 6 vertices, two triangles of
        // 3, and the point (0, 0), which lies inside the body, hits nothing.
        EXPECT_EQ("", Run(std::string(LOAD) + "dragonbones.update(inst, 0) before = dragonbones.get_batch_buffer(inst).batch_buffer_count"
                                              " dragonbones.set_slot_visibility(inst, 'body', false)"
                                              " dragonbones.set_slot_visibility(inst, 'cape', true) dragonbones.update(inst, 0)"
                                              " t = dragonbones.get_buffers(inst) b = dragonbones.get_batch_buffer(inst)"
                                              " assert(t[1] == nil and t[2].name == 'flag')"
                                              " assert(b.batch_buffer_count == before - 6)"
                                              " assert(dragonbones.get_slot_in_point(inst, 0, 0) == nil)"));
        EXPECT_TRUE(m_Log->Contains("INFO:DRAGONBONESEXT: No such slot cape"));
        EXPECT_TRUE(m_Log->Contains("INFO:DRAGONBONESEXT: onDrawFrame: Slot 'body' is not visible."));
        // Showing the slot again fills index 1 once an update has run.
        EXPECT_EQ("", Run("dragonbones.set_slot_visibility(inst, 'body', true) dragonbones.update(inst, 0)"
                          " assert(dragonbones.get_buffers(inst)[1].name == 'body') dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesAnimationTest, SlotScaleAndPointTest)
    {
        // The slot's scale lands in its own matrix: m00 is the x scale of 2, and m11 is the y
        // scale of 3 with its sign turned by the y-down data.
        EXPECT_EQ("", Run(std::string(LOAD) + "dragonbones.set_slot_scale(inst, 'body', 2, 3) dragonbones.update(inst, 0)"
                                              " m = dragonbones.get_buffers(inst)[1].mtx_mvp"));
        EXPECT_FLOAT_EQ(2.0f, Number("m.m00"));
        EXPECT_FLOAT_EQ(-3.0f, Number("m.m11"));
        // The body quad (20 x 40, scaled to 40 x 120) around the root; the flag mesh hangs below it.
        EXPECT_EQ("", Run("assert(dragonbones.get_slot_in_point(inst, 19, 59) == 'body')"
                          " assert(dragonbones.get_slot_in_point(inst, 21, 0) == nil)"
                          " assert(dragonbones.get_slot_in_point(inst, 1000, 1000) == nil)"
                          " assert(dragonbones.get_slot_in_point(nil, 0, 0) == nil)"));
        EXPECT_NE("", Run("dragonbones.get_slot_in_point(inst, 'x', 0)"));
        EXPECT_EQ("", Run("dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesAnimationTest, FlipsMirrorTheBones)
    {
        // The arm normally has x 0, which a mirror leaves unchanged, so it is moved to x 5 to make
        // the x flip visible.
        EXPECT_EQ("", Run(std::string(LOAD) + "dragonbones.set_bone_position(inst, 'arm', 5, 0) dragonbones.update(inst, 0)"));
        EXPECT_FLOAT_EQ(5.0f, Arm()->globalTransformMatrix.tx);
        EXPECT_FLOAT_EQ(-10.0f, Arm()->globalTransformMatrix.ty);
        EXPECT_EQ("", Run("dragonbones.set_flip_x(inst, true) dragonbones.update(inst, 0)"));
        EXPECT_FLOAT_EQ(-5.0f, Arm()->globalTransformMatrix.tx);
        // The setters take a state and do not toggle: false brings x back to 5, and the y flip
        // alone then turns -10 into 10.
        EXPECT_EQ("", Run("dragonbones.set_flip_x(inst, false) dragonbones.set_flip_y(inst, true) dragonbones.update(inst, 0)"));
        EXPECT_FLOAT_EQ(5.0f, Arm()->globalTransformMatrix.tx);
        EXPECT_FLOAT_EQ(10.0f, Arm()->globalTransformMatrix.ty);
        EXPECT_EQ("", Run("dragonbones.set_flip_y(nil, true) dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesAnimationTest, ReplaceSkin)
    {
        // The new skin's body still draws as a quad of two triangles, hence the count of 6, and
        // both slots keep their places in the list.
        EXPECT_EQ("", Run(std::string(LOAD) + "assert(dragonbones.replace_skin(inst, 'knight_gold') == true)"
                                              " dragonbones.update(inst, 0) t = dragonbones.get_buffers(inst)"
                                              " assert(t[1].trilist_count == 6 and t[2].name == 'flag')"));
        // The body now shows the 32 x 16 "gold" region; the flag keeps its mesh.
        const dragonBones::opengl::OpenGLSlot* body = static_cast<const dragonBones::opengl::OpenGLSlot*>(Slot("body"));
        // 16 values over the quad's 4 corners are 4 per corner, beginning with x and y. The first
        // corner is (-16, 8), half of 32 to the left and half of 16 up.
        ASSERT_EQ(16u, body->vertices.size());
        EXPECT_FLOAT_EQ(-16.0f, body->vertices[0]);
        EXPECT_FLOAT_EQ(8.0f, body->vertices[1]);
        // All three failures return false and raise no error. The log tells the causes apart: an
        // armature called "ghost" cannot be built, while "bare" fails at replacing the skin.
        EXPECT_EQ("", Run("assert(dragonbones.replace_skin(inst, 'bare') == false)"
                          " assert(dragonbones.replace_skin(inst, 'ghost') == false)"
                          " assert(dragonbones.replace_skin(nil, 'knight_gold') == false)"));
        EXPECT_TRUE(m_Log->Contains("INFO:DRAGONBONESEXT: Cannot replace skin: bare"));
        EXPECT_TRUE(m_Log->Contains("INFO:DRAGONBONESEXT: Cannot build armature: ghost"));
        // A refused replacement leaves the instance usable, so it still updates and can be
        // destroyed in the usual way.
        EXPECT_EQ("", Run("dragonbones.update(inst, 0) dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesAnimationTest, DeformMovesMeshVertices)
    {
        // get_buffers is called again after the second update, so before and after come from two
        // separate calls. A position takes 3 values and Lua counts from 1, so the x of vertex 1 is
        // at 1 * 3 + 1 = 4 and its y at 5.
        EXPECT_EQ("", Run(std::string(LOAD) + "dragonbones.update(inst, 0) t = dragonbones.get_buffers(inst)"
                                              " before = buffer.get_stream(t[2].buffer_trilist, hash('a_position'))"
                                              " dragonbones.fade_in_animation(inst, 'walk') dragonbones.update(inst, 0.1)"
                                              " t = dragonbones.get_buffers(inst)"
                                              " after = buffer.get_stream(t[2].buffer_trilist, hash('a_position'))"));
        // Vertex 1 of the flag, (4, 0), moves by (3, 4); vertex 0 stays.
        EXPECT_FLOAT_EQ(4.0f, Number("before[4]"));
        // The values of before are read after the second update, so finding the setup position
        // here also shows that the deform did not write over the earlier stream.
        EXPECT_FLOAT_EQ(0.0f, Number("before[5]"));
        EXPECT_FLOAT_EQ(7.0f, Number("after[4]"));
        EXPECT_FLOAT_EQ(4.0f, Number("after[5]"));
        EXPECT_FLOAT_EQ(0.0f, Number("after[1]"));
        // Without the animation the mesh returns to its setup shape.
        EXPECT_EQ("", Run("dragonbones.fade_in_animation(inst, 'jump') dragonbones.update(inst, 0.1)"
                          " t = dragonbones.get_buffers(inst)"
                          " again = buffer.get_stream(t[2].buffer_trilist, hash('a_position'))"));
        EXPECT_FLOAT_EQ(4.0f, Number("again[4]"));
        EXPECT_EQ("", Run("dragonbones.destroy(inst)"));
    }

    // Starts a fresh events list and keeps each event table in order of arrival. Needs inst to
    // exist, and the assert ties the callback's self to the OWNER made current in SetUp. Using it
    // again on the same instance replaces the earlier callback.
    static const char* const RECORD =
        "events = {} dragonbones.add_event_callback(inst, function(self, e)"
        " assert(self == OWNER) events[#events + 1] = e end) ";

    TEST_F(DragonBonesAnimationTest, FrameEventReachesTheCallbackAtTheNextUpdate)
    {
        // 0.6 s passes the event at frame 12, but the events wait in a queue: the list is still
        // empty after that update, and the following update of 0 seconds hands them over.
        EXPECT_EQ("", Run(std::string(LOAD) + RECORD + "dragonbones.fade_in_animation(inst, 'walk') dragonbones.update(inst, 0.6)"
                                                       " assert(#events == 0) dragonbones.update(inst, 0)"
                                                       " for _, e in ipairs(events) do if e.type == 'frameEvent' then step = e end end"
                                                       " types = {} for i, e in ipairs(events) do types[i] = e.type end"
                                                       " types = table.concat(types, ' ')"));
        lua_getglobal(L, "types");
        // The order is part of the contract: the fade-in events enclose start, and the frame event
        // comes after them.
        EXPECT_STREQ("fadeIn start fadeInComplete frameEvent", lua_tostring(L, -1));
        lua_pop(L, 1);
        // The event's frame field is in seconds: frame 12 at 24 fps is 0.5. events[2] is the start
        // event, which carries the animation's name and has no ints table at all.
        EXPECT_EQ("", Run("assert(step.name == 'step' and step.frame == 0.5)"
                          " assert(#step.ints == 1 and step.ints[1] == 7)"
                          " assert(#step.floats == 1 and step.floats[1] == 0.5)"
                          " assert(#step.strings == 1 and step.strings[1] == 'left')"
                          " assert(events[2].name == 'walk' and events[2].ints == nil)"));
        EXPECT_EQ("", Run("dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesAnimationTest, OncePlayedAnimationCompletes)
    {
        // Two updates take jump past its single play, and the update of 0 seconds delivers what
        // the second one queued. Ending the last play is reported as complete and not as
        // loopComplete as well.
        EXPECT_EQ("", Run(std::string(LOAD) + RECORD + "dragonbones.fade_in_animation(inst, 'jump', {play_times = 1})"
                                                       " dragonbones.update(inst, 1) dragonbones.update(inst, 1)"
                                                       " dragonbones.update(inst, 0)"
                                                       " seen = {} for _, e in ipairs(events) do seen[e.type] = (seen[e.type] or 0) + 1 end"
                                                       " assert(seen.start == 1 and seen.complete == 1 and seen.loopComplete == nil)"));
        // Twice round a looping animation: two loopCompletes, no complete.
        EXPECT_EQ("", Run(RECORD + std::string("dragonbones.fade_in_animation(inst, 'walk') dragonbones.update(inst, 2.5)"
                                              " dragonbones.update(inst, 0)"
                                              " seen = {} for _, e in ipairs(events) do seen[e.type] = (seen[e.type] or 0) + 1 end"
                                              " assert(seen.loopComplete == 2 and seen.complete == nil)"
                                              " assert(seen.fadeOut == 1 and seen.fadeOutComplete == 1)"
                                              " dragonbones.destroy(inst)")));
    }

    // Each round of walk brings one loopComplete and one "step" event, so both counts meet the
    // same bound of 64 instead of reaching about 100. This keeps one very long time step from
    // filling the queue without limit. The second argument of the assert makes the event total its
    // failure message.
    TEST_F(DragonBonesAnimationTest, LongAdvanceBoundsItsEvents)
    {
        // 100 plays of the 1 s walk in one update: only the last 64 report their loops and frames.
        EXPECT_EQ("", Run(std::string(LOAD) + RECORD + "dragonbones.fade_in_animation(inst, 'walk') dragonbones.update(inst, 100)"
                                                       " dragonbones.update(inst, 0)"
                                                       " seen = {} for _, e in ipairs(events) do seen[e.type] = (seen[e.type] or 0) + 1 end"
                                                       " assert(seen.loopComplete == 64 and seen.frameEvent == 64, #events)"
                                                       " dragonbones.destroy(inst)"));
    }

    TEST_F(DragonBonesAnimationTest, DisablingEventsStopsTheCalls)
    {
        // The flag means enabled: false turns delivery off and true turns it on again. The
        // callback stays registered meanwhile, and what happens while it is off is not delivered
        // later. After switching on, walk goes from 0.6 s to 1.2 s and passes its end at 1 s, so
        // there is an event to deliver.
        EXPECT_EQ("", Run(std::string(LOAD) + RECORD + "dragonbones.disable_event_callback(inst, false)"
                                                       " dragonbones.fade_in_animation(inst, 'walk') dragonbones.update(inst, 0.6)"
                                                       " dragonbones.update(inst, 0) assert(#events == 0)"
                                                       " dragonbones.disable_event_callback(inst, true)"
                                                       " dragonbones.update(inst, 0.6) dragonbones.update(inst, 0) assert(#events > 0)"
                                                       " dragonbones.disable_event_callback(nil, true)"));
        // Here a nil instance is logged, while add_event_callback raises an error for it.
        EXPECT_TRUE(m_Log->Contains("INFO:DRAGONBONESEXT: No instance."));
        // Switched on without a callback: nothing is called.
        EXPECT_EQ("", Run("bare = dragonbones.create() dragonbones.load_data(bare, KNIGHT, KNIGHT_ATLAS)"
                          " dragonbones.disable_event_callback(bare, true) dragonbones.fade_in_animation(bare, 'walk')"
                          " dragonbones.update(bare, 0.6) dragonbones.update(bare, 0)"
                          " dragonbones.destroy(bare) dragonbones.destroy(inst)"));
        EXPECT_NE(std::string::npos, Run("dragonbones.add_event_callback(nil, print)").find("Invalid DragonBones instance."));
        // A live instance without an armature keeps the callback.
        EXPECT_EQ("", Run("fresh = dragonbones.create() dragonbones.add_event_callback(fresh, print) dragonbones.destroy(fresh)"));
    }

    TEST_F(DragonBonesAnimationTest, CallbackOfADeadScriptIsNotCalled)
    {
        // Stops with the events queued but not yet delivered, so the owner can change between the
        // two.
        EXPECT_EQ("", Run(std::string(LOAD) + RECORD + "dragonbones.fade_in_animation(inst, 'walk') dragonbones.update(inst, 0.6)"));
        // The owner's record now answers as another script would.
        int32_t id = m_Owner.m_UniqueScriptId;
        // The callback was registered under the old id. With a new one in the same record the
        // owner no longer matches, so delivery is refused and logged instead of calling into Lua.
        m_Owner.m_UniqueScriptId = qeScript::NewUniqueScriptId();
        EXPECT_EQ("", Run("dragonbones.update(inst, 0) assert(#events == 0) dragonbones.destroy(inst)"));
        EXPECT_TRUE(m_Log->Contains("INFO:DRAGONBONESEXT: Error cannot create callback."));
        // Puts the first id back, so that TearDown releases the owner in the state SetUp left it.
        m_Owner.m_UniqueScriptId = id;
    }

    // One way for a callback to change the instance whose events are just being delivered.
    struct CallbackMischief
    {
        // Printed when the case fails, since all cases share one expectation.
        const char* m_Name;
        const char* m_Body;   // Lua run inside the callback at its first event
    };

    TEST_F(DragonBonesAnimationTest, CallbackMayDestroyOrReloadDuringUpdate)
    {
        // Between them the cases free the instance, swap its armature, callback or skin, or
        // re-enter update while the outer update is still handing out events.
        const CallbackMischief cases[] = {
            {"destroy", "dragonbones.destroy(inst)"},
            {"reload", "dragonbones.load_data(inst, KNIGHT, KNIGHT_ATLAS, 1)"},
            {"replace callback", "dragonbones.add_event_callback(inst, function() calls = calls + 100 end)"},
            {"replace skin", "dragonbones.replace_skin(inst, 'knight_gold')"},
            {"nested update", "dragonbones.update(inst, 0.1)"},
            {"destroy in nested update", "dragonbones.update(inst, 0.1) dragonbones.destroy(inst)"},
        };
        for (const CallbackMischief& c : cases)
        {
            // The calls == 1 guard runs the body once, so a nested update that delivers further
            // events does not recurse without end. The closing pcalls absorb the errors of the
            // cases in which inst is already destroyed, so one script fits them all.
            std::string code = std::string(LOAD) + "calls = 0 dragonbones.add_event_callback(inst, function(self, e)"
                                                   " calls = calls + 1 if calls == 1 then " +
                               c.m_Body +
                               " end end)"
                               " dragonbones.fade_in_animation(inst, 'walk') dragonbones.update(inst, 0.6)"
                               " dragonbones.update(inst, 0) pcall(dragonbones.update, inst, 0.1) pcall(dragonbones.destroy, inst)";
            // Passing means that the script ran to its end without an error; how many events
            // arrived is left open, as it differs between the cases.
            EXPECT_EQ("", Run(code)) << c.m_Name;
        }
        // Destroyed from its own callback: no later event reached Lua, and the instance is gone.
        EXPECT_EQ("", Run(std::string(LOAD) + "calls = 0 dragonbones.add_event_callback(inst, function(self, e)"
                                              " calls = calls + 1 dragonbones.destroy(inst) end)"
                                              " dragonbones.fade_in_animation(inst, 'walk') dragonbones.update(inst, 0.6)"
                                              " dragonbones.update(inst, 0) assert(calls == 1)"));
        // The same 0.6 s of walk yields four events in the frame event test. One call here means
        // that the other three were dropped after the destroy.
        EXPECT_EQ(nullptr, InstanceIn("inst"));
        // The Lua variable still holds the old handle, and using it is a Lua error that a script
        // can catch.
        EXPECT_NE(std::string::npos, Run("dragonbones.update(inst, 0)").find("Invalid DragonBones instance."));
    }
}
