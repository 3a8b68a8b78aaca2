// A collection whose script animates its game object's position: the script
// component, the "go" module and the property animation component together.
#include "test_script.h"

#include <qesdk/gameobject/gameobject_anim.h>
#include <qesdk/gameobject/gameobject_update.h>

#include "gameobject/comp_anim.h"

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;

    // Uses the split in the base fixture's set-up: the steps of ScriptTest::SetUp are called one
    // by one here, so that a second component type can go in between the register's creation and
    // the making of the collection "main".
    class ScriptAnimTest : public ScriptTest
    {
    protected:
        // ScriptTest::SetUp must not be called from here: it runs both base steps back to back,
        // which would leave no point at which to register the animation type in time.
        void SetUp() override
        {
            // The animation type must exist before the collection makes its worlds.
            GameObjectTest::SetUp();
            ComponentType anim;
            // Cleared first so that the fields CompAnimCreateType does not fill in reach
            // RegisterComponentType as zero rather than as stack garbage.
            memset((void*)&anim, 0, sizeof(anim));
            anim.m_ResourceType = (qeResource::HResourceType)0x8000;
            anim.m_Name = "animc";
            ASSERT_EQ(RESULT_OK, CompAnimCreateType(0, &anim));
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &anim));
            // Reads the script type's index from the register's count at this point, so the index
            // comes after the animation type's. InstanceOf and World go by the stored
            // m_ScriptType, not by a fixed number.
            ScriptTest::SetUpAfterRegister();
        }
    };

    // Follows one animation from 0 to 10 over 1 second in steps of 0.5: x is 5 after the first
    // frame and 10 after the second. The third frame shows that the value stays at its target once
    // the animation is gone.
    TEST_F(ScriptAnimTest, ScriptAnimatesPosition)
    {
        Script* script = Load("function init(self)\n"
                              "  go.animate('.', 'position.x', go.PLAYBACK_ONCE_FORWARD, 10, go.EASING_LINEAR, 1, 0,\n"
                              "             function(self, url, property) done = (done or 0) + 1; done_property = property end)\n"
                              "end\n"
                              "function update(self, dt) seen_x = go.get_position().x end\n");
        ASSERT_TRUE(script != 0) << AllLines();
        HInstance instance = SpawnScript(script, "/mover");
        ASSERT_TRUE(instance != 0);
        // Runs the script's init, which starts the animation, so the count below is already 1
        // before the first frame.
        ASSERT_TRUE(Init(m_Collection)) << AllLines();
        EXPECT_EQ(1u, GetAnimationCount(m_Collection));

        UpdateContext context;
        context.m_DT = 0.5f;
        ASSERT_TRUE(Update(m_Collection, &context)) << AllLines();
        EXPECT_NEAR(5.0f, GetInstancePosition(instance).x, 1e-4f);
        ASSERT_TRUE(Update(m_Collection, &context)) << AllLines();
        EXPECT_NEAR(10.0f, GetInstancePosition(instance).x, 1e-4f);
        ASSERT_TRUE(Update(m_Collection, &context)) << AllLines();
        EXPECT_NEAR(10.0f, GetInstancePosition(instance).x, 1e-4f);
        // The count is read after the third frame, one frame past the end of the 1 second
        // duration, so the test does not depend on whether removal happens in the frame that
        // reaches the target or in the next one.
        EXPECT_EQ(0u, GetAnimationCount(m_Collection));
        // The Lua callback adds to a counter instead of setting a flag, so a completion that ran
        // twice would show up as 2.
        EXPECT_DOUBLE_EQ(1, GlobalNumber("done"));
        // The callback gets the property as a hash, although go.animate was given a string.
        EXPECT_EQ("", Run("assert(done_property == hash('position.x'))"));
        // seen_x holds what the last update read. Position was already 10 when the third frame
        // began, so the value is the same whether scripts or animations run first within a frame.
        EXPECT_NEAR(10.0, GlobalNumber("seen_x"), 1e-4);
    }

    // The "go" module reaches real script components through
    // InitializeScriptModule alone: init moves the object, the next frame's
    // update sees the new world position.
    TEST_F(ScriptAnimTest, InitSetsPositionNextFrameSeesWorldPosition)
    {
        Script* script = Load("function init(self) go.set_position(vmath.vector3(1, 2, 3)) end\n"
                              "function update(self, dt) local p = go.get_world_position() world_x, world_y, world_z = p.x, p.y, p.z end\n");
        ASSERT_TRUE(script != 0) << AllLines();
        HInstance instance = SpawnScript(script, "/mover");
        ASSERT_TRUE(instance != 0);
        ASSERT_TRUE(Init(m_Collection)) << AllLines();
        UpdateContext context;
        context.m_DT = 1.0f / 60.0f;
        // Two frames run because the world position is expected from the second one. The script
        // overwrites its globals on each update, so the checks below see what the last frame read.
        ASSERT_TRUE(Update(m_Collection, &context)) << AllLines();
        ASSERT_TRUE(Update(m_Collection, &context)) << AllLines();
        EXPECT_DOUBLE_EQ(1, GlobalNumber("world_x"));
        EXPECT_DOUBLE_EQ(2, GlobalNumber("world_y"));
        EXPECT_DOUBLE_EQ(3, GlobalNumber("world_z"));
    }

    // A script deleted while its animation of another object runs: the
    // completion is detached with it (never called), its callback released
    // at once, and the animation itself runs to its end.
    TEST_F(ScriptAnimTest, DeletedScriptGetsNoCallbackAndLeaksNothing)
    {
        Script* script = Load("function init(self)\n"
                              "  go.animate('/target', 'position.x', go.PLAYBACK_ONCE_FORWARD, 10, go.EASING_LINEAR, 1, 0,\n"
                              "             function(self) called = true end)\n"
                              "  go.animate('/target', 'position.y', go.PLAYBACK_ONCE_FORWARD, 10, go.EASING_LINEAR, 1, 0,\n"
                              "             function(self) called = true end)\n"
                              "end\n");
        ASSERT_TRUE(script != 0) << AllLines();
        HInstance target = CreateInstance(m_Collection, 0);
        ASSERT_EQ(RESULT_OK, SetIdentifier(m_Collection, target, "/target"));
        // Taken after the script is loaded but before its instance exists, so a later return to
        // this number means that the instance and its two callbacks gave back what they took.
        const int32_t refs = qeScript::GetLuaRefCount();
        HInstance instance = SpawnScript(script, "/animator");
        ASSERT_TRUE(instance != 0);
        ASSERT_TRUE(Init(m_Collection)) << AllLines();
        EXPECT_EQ(2u, GetAnimationCount(m_Collection));
        EXPECT_EQ(2u, InstanceOf(instance)->m_AnimationCallbacks.Size());

        UpdateContext context;
        context.m_DT = 0.5f;
        ASSERT_TRUE(Update(m_Collection, &context));
        // Delete marks the object, and PostUpdate carries the deletion out. At this point 0.5 of
        // the 1 second has passed, so both animations are cut off from their script halfway.
        qeGameObject::Delete(m_Collection, instance, false);
        ASSERT_TRUE(PostUpdate(m_Collection));
        EXPECT_EQ(refs, qeScript::GetLuaRefCount());
        // The animations belong to "/target", which is still there, so they outlive the object
        // whose script started them.
        EXPECT_EQ(2u, GetAnimationCount(m_Collection));

        // Two more frames bring the total to 1.5 seconds, past the end of both animations, which
        // is when a callback that was still attached would have set "called".
        ASSERT_TRUE(Update(m_Collection, &context));
        ASSERT_TRUE(Update(m_Collection, &context));
        EXPECT_EQ(0u, GetAnimationCount(m_Collection));
        EXPECT_NEAR(10.0f, GetInstancePosition(target).x, 1e-4f);
        EXPECT_EQ("", Run("assert(called == nil)"));
        EXPECT_EQ(refs, qeScript::GetLuaRefCount());
    }

    // Completions that did run leave nothing pending with their owner.
    TEST_F(ScriptAnimTest, FinishedAndCancelledCompletionsReleaseTheirCallbacks)
    {
        Script* script = Load("function init(self)\n"
                              "  go.animate('.', 'position.x', go.PLAYBACK_ONCE_FORWARD, 1, go.EASING_LINEAR, 1, 0, function() done = (done or 0) + 1 end)\n"
                              "  go.animate('.', 'position.y', go.PLAYBACK_LOOP_FORWARD, 1, go.EASING_LINEAR, 1, 0, function() done = (done or 0) + 1 end)\n"
                              "end\n"
                              "function update(self) go.cancel_animations('.', 'position.y') end\n");
        ASSERT_TRUE(script != 0) << AllLines();
        const int32_t refs = qeScript::GetLuaRefCount();
        HInstance instance = SpawnScript(script, "/mover");
        ASSERT_TRUE(Init(m_Collection)) << AllLines();
        // This second baseline includes the two callbacks held since init, which is why the count
        // is expected to be lower by exactly 2 once one animation has finished and the other was
        // cancelled.
        const int32_t with_instance = qeScript::GetLuaRefCount();
        UpdateContext context;
        // One frame covers the whole duration. The script cancels position.y on each update, so
        // the second frame repeats the cancel when the loop is already gone, and Update must still
        // succeed.
        context.m_DT = 1.0f;
        ASSERT_TRUE(Update(m_Collection, &context)) << AllLines();
        ASSERT_TRUE(Update(m_Collection, &context)) << AllLines();
        EXPECT_EQ(0u, InstanceOf(instance)->m_AnimationCallbacks.Size());
        EXPECT_DOUBLE_EQ(1, GlobalNumber("done"));   // the cancelled one is told "not finished": no call
        EXPECT_EQ(with_instance - 2, qeScript::GetLuaRefCount());
        qeGameObject::Delete(m_Collection, instance, false);
        ASSERT_TRUE(PostUpdate(m_Collection));
        // What remained after the callbacks were released is tied to the instance itself and goes
        // with it.
        EXPECT_EQ(refs, qeScript::GetLuaRefCount());
    }
}
