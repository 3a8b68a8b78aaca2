// Update passes: the fixed-step accumulator, pass order with the message
// dispatch after every type, the add-to-update list, render and post-update,
// transforms marked by the callbacks, and bad time steps.
#include "test_dispatch.h"

#include <math.h>

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;

    // The underscore matters: a fixture type called Update would hide the Update function that the
    // tests call.
    typedef DispatchTest Update_;

    // Matches whole strings, so an event with more text behind the same beginning is not counted.
    static int Count(const std::vector<std::string>& events, const std::string& event)
    {
        return (int)std::count(events.begin(), events.end(), event);
    }

    TEST_F(Update_, FixedStepsFollowTheAccumulator)
    {
        struct Case
        {
            const char*      m_Name;
            uint32_t         m_Frequency;
            float            m_TimeScale;
            float            m_DT;
            float            m_Carried;        // the caller's m_AccumFrameTime
            std::vector<int> m_Steps;          // fixed passes per update
            float            m_Remainder;      // m_FixedAccumTime after the last update
        };
        // The step is time scale / frequency, and m_DT is taken as already scaled: at scale 0.5 a
        // step is 1/120, so 1/60 gives two. In the carried case 0.02 yields one step of 1/60 and
        // leaves about 0.0033; the second update runs none, so the 0.02 is not added again. The
        // last two cases drop the carried 0.5 and end at 0.
        const Case cases[] = {
            {"two steps in 1/30", 60, 1.0f, 1.0f / 30.0f, 0.0f, {2}, 0.0f},
            {"alternating at 1/120", 60, 1.0f, 1.0f / 120.0f, 0.0f, {0, 1, 0, 1, 0}, 1.0f / 120.0f},
            {"half time scale", 60, 0.5f, 1.0f / 60.0f, 0.0f, {2}, 0.0f},
            {"carried time on the first update", 60, 1.0f, 0.0f, 0.02f, {1, 0}, 0.02f - 1.0f / 60.0f},
            {"no frequency", 0, 1.0f, 1.0f / 30.0f, 0.5f, {0, 0}, 0.0f},
            {"time scale too small", 60, 0.001f, 1.0f / 30.0f, 0.5f, {0, 0}, 0.0f},
        };
        for (const Case& test : cases)
        {
            SCOPED_TRACE(test.m_Name);
            // Hooks, register and collection are set up anew for each case, so neither the
            // component types nor the accumulator carry over from the case before.
            m_Hooks.clear();
            HookType& a = Hook("A");
            DeleteRegister(m_Register);
            m_Register = NewRegister();
            AddHookType(&a);
            m_Collection = MakeCollection("main");

            UpdateContext context;
            context.m_FixedUpdateFrequency = test.m_Frequency;
            context.m_TimeScale = test.m_TimeScale;
            context.m_DT = test.m_DT;
            context.m_AccumFrameTime = test.m_Carried;
            for (int expected : test.m_Steps)
            {
                Events().clear();
                EXPECT_TRUE(Update(m_Collection, &context));
                EXPECT_EQ(expected, Count(Events(), "fixed A"));
                // Update and late update once, after the fixed passes.
                ASSERT_EQ((size_t)expected + 2, Events().size());
                // The fixed events come first, so their count is the index of the update event:
                // with two steps, 0 and 1 are fixed, 2 is the update and 3 the late update.
                EXPECT_EQ("update A", Events()[expected]);
                EXPECT_EQ("late A", Events()[expected + 1]);
            }
            EXPECT_TRUE(Near(test.m_Remainder, Record()->m_FixedAccumTime)) << Record()->m_FixedAccumTime;
            // The collection goes before the next turn of the loop deletes the register.
            DeleteCollection(m_Collection);
        }
    }

    TEST_F(Update_, TheContextsOfThePasses)
    {
        HookType& a = Hook("A");
        AddHookType(&a);
        m_Collection = MakeCollection("main");
        UpdateContext context;
        context.m_FixedUpdateFrequency = 60;
        // At half speed a fixed step of 1/60 second takes up 1/120 of scaled time, the unit of
        // m_DT.
        context.m_TimeScale = 0.5f;
        context.m_DT = 1.0f / 120.0f;
        context.m_AccumFrameTime = 0.0f;
        EXPECT_TRUE(Update(m_Collection, &context));   // one step of 1/120: nothing left
        context.m_DT = 1.0f / 240.0f;
        EXPECT_TRUE(Update(m_Collection, &context));   // 1/240 carried, no step
        EXPECT_TRUE(Update(m_Collection, &context));   // 1/120: one step
        ASSERT_EQ(2u, a.m_FixedContexts.size());
        EXPECT_TRUE(Near(1.0f / 120.0f, a.m_FixedContexts[0].m_DT));
        EXPECT_EQ(0.5f, a.m_FixedContexts[0].m_TimeScale);
        EXPECT_EQ(60u, a.m_FixedContexts[0].m_FixedUpdateFrequency);
        // The third update starts with 1/240 carried, adds 1/240 and spends both on its step. The
        // variable pass is still told what was carried in, (1/240) / 0.5 = 1/120, and not the zero
        // that is left.
        ASSERT_EQ(3u, a.m_UpdateContexts.size());
        EXPECT_EQ(1.0f / 240.0f, a.m_UpdateContexts[2].m_DT);
        // The variable pass sees the carried time in unscaled seconds.
        EXPECT_TRUE(Near((1.0f / 240.0f) / 0.5f, a.m_UpdateContexts[2].m_AccumFrameTime));
    }

    TEST_F(Update_, TimeStepsThatAreNoNumbersRunNoFixedPass)
    {
        HookType& a = Hook("A");
        AddHookType(&a);
        m_Collection = MakeCollection("main");
        // NaN makes ordered comparisons false, infinity would ask for endless steps, and a
        // negative value would take time off the accumulator. The variable pass still has to run
        // once for each.
        const float bad[] = {NAN, INFINITY, -1.0f};
        for (float dt : bad)
        {
            UpdateContext context;
            context.m_FixedUpdateFrequency = 60;
            context.m_DT = dt;
            Events().clear();
            EXPECT_TRUE(Update(m_Collection, &context));
            EXPECT_EQ(0, Count(Events(), "fixed A"));
            EXPECT_EQ(1, Count(Events(), "update A"));
            // A NaN or an infinity kept here would spoil the sums of later updates, even those
            // with good time steps.
            EXPECT_TRUE(isfinite(Record()->m_FixedAccumTime));
            // The check above accepts any finite rest, so the reset keeps it out of the next case.
            Record()->m_FixedAccumTime = 0.0f;
        }
        EXPECT_FALSE(Update(m_Collection, 0));
    }

    TEST_F(Update_, MessagesOfOneTypeReachTheNextTypeBeforeItsUpdate)
    {
        HookType& a = Hook("A");
        HookType& b = Hook("B");
        uint32_t ta = AddHookType(&a);
        uint32_t tb = AddHookType(&b);
        m_Collection = MakeCollection("main");
        // The instance has both types, and "c1" is its component of type B, so B's events show
        // when the dispatch ran.
        Make("/x", MakePrototype({ta, tb}));
        a.m_OnUpdate = [&](const UpdateComponentsParams*, UpdateComponentsResult*) {
            EXPECT_EQ(qeMessage::RESULT_OK, Post("/x", "c1", "hello"));
            // The frame socket waits for the post-update.
            EXPECT_EQ(qeMessage::RESULT_OK, Post("/x", "c1", "later", 0, 0, 0, GetCollectionFrameSocket(m_Collection)));
            return RESULT_OK;
        };
        UpdateContext context;
        Events().clear();
        EXPECT_TRUE(Update(m_Collection, &context));
        // "hello" is posted while A updates and arrives before B does. "later" is absent, as the
        // update does not dispatch the frame socket.
        EXPECT_EQ((std::vector<std::string>{"update A", "message B /x hello", "update B", "late A", "late B"}), Events());

        Events().clear();
        EXPECT_TRUE(PostUpdate(m_Collection));
        EXPECT_EQ((std::vector<std::string>{"post A", "post B", "message B /x later"}), Events());
    }

    TEST_F(Update_, AFailedMessageOrCallbackTurnsTheResultFalseButThePassesGoOn)
    {
        HookType& a = Hook("A");
        AddHookType(&a);
        m_Collection = MakeCollection("main");
        // The result of Post is ignored and the callback reports success, so the false below comes
        // from the dispatch, which finds no receiver.
        a.m_OnUpdate = [&](const UpdateComponentsParams*, UpdateComponentsResult*) {
            Post("/missing", 0, "ping");
            return RESULT_OK;
        };
        UpdateContext context;
        Events().clear();
        EXPECT_FALSE(Update(m_Collection, &context));
        EXPECT_EQ((std::vector<std::string>{"update A", "late A"}), Events());
        // One cause of failure is removed before the next is tried. The second false therefore
        // comes from the late callback, and the true after it shows that a failure does not stick.
        a.m_OnUpdate = nullptr;
        a.m_OnLate = [](const UpdateComponentsParams*, UpdateComponentsResult*) { return RESULT_UNKNOWN_ERROR; };
        EXPECT_FALSE(Update(m_Collection, &context));
        a.m_OnLate = nullptr;
        EXPECT_TRUE(Update(m_Collection, &context));
        EXPECT_FALSE(Update(m_Collection + 0x10000, &context));
    }

    TEST_F(Update_, InstancesAddedDuringAnUpdateJoinAtTheStartOfTheNext)
    {
        HookType& a = Hook("A");
        uint32_t ta = AddHookType(&a);
        m_Collection = MakeCollection("main");
        Prototype* prototype = MakePrototype({ta});
        HInstance spawned = 0;
        a.m_OnUpdate = [&](const UpdateComponentsParams*, UpdateComponentsResult*) {
            // The hook runs again in the second update; the guard keeps it from spawning twice.
            if (!spawned)
            {
                spawned = Make("/spawned", prototype);
                // The instance is queued, and the refused call after it must leave the queue as it
                // is: one instance still waits when the update ends.
                AddToUpdate(Record(), Record(spawned));
                // Not while the update runs.
                EXPECT_FALSE(ProcessInstancesToAdd(Record()));
            }
            return RESULT_OK;
        };
        UpdateContext context;
        Events().clear();
        EXPECT_TRUE(Update(m_Collection, &context));
        EXPECT_EQ(0, Count(Events(), "add A /spawned"));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Instances can not be added to update during the update.")) << AllLines();
        EXPECT_EQ(1u, GetInstancesToAddCount(m_Collection));

        Events().clear();
        EXPECT_TRUE(Update(m_Collection, &context));
        ASSERT_FALSE(Events().empty());
        // The list is worked off ahead of the passes, so the add event comes before any update
        // event.
        EXPECT_EQ("add A /spawned", Events()[0]);
        EXPECT_EQ(0u, GetInstancesToAddCount(m_Collection));
        EXPECT_FALSE(Record(spawned)->m_ToBeAdded);
    }

    TEST_F(Update_, TheAddListTakesAnInstanceOnceAndNotWhenItIsMarkedForDeletion)
    {
        HookType& a = Hook("A");
        uint32_t ta = AddHookType(&a);
        m_Collection = MakeCollection("main");
        HInstance first = Make("/first", MakePrototype({ta}));
        HInstance second = Make("/second", MakePrototype({ta}));
        HInstance marked = Make("/marked", MakePrototype({ta}));
        AddToUpdate(Record(), Record(first));
        AddToUpdate(Record(), Record(second));
        // The repeat is logged and refused, so first is listed once and keeps its place: the count
        // below is 2.
        AddToUpdate(Record(), Record(first));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "already waiting to be added to the update")) << AllLines();
        // Delete only marks the instance here, so its record can still be offered to the list,
        // which turns it down.
        Delete(m_Collection, marked, false);
        AddToUpdate(Record(), Record(marked));
        EXPECT_EQ(2u, GetInstancesToAddCount(m_Collection));
        EXPECT_EQ(0u, GetInstancesToAddCount(m_Collection + 0x10000));

        Events().clear();
        EXPECT_TRUE(ProcessInstancesToAdd(Record()));
        EXPECT_EQ((std::vector<std::string>{"add A /first", "add A /second"}), Events());
        EXPECT_EQ(0u, GetInstancesToAddCount(m_Collection));
        // An emptied list must lose its tail too, or the next instance would be linked behind one
        // that has already left.
        EXPECT_EQ(INVALID_INSTANCE_INDEX, Record()->m_InstancesToAddTail);
    }

    TEST_F(Update_, RenderAndPostUpdateFollowTheUpdateOrder)
    {
        HookType& a = Hook("A");
        HookType& b = Hook("B");
        HookType& c = Hook("C");
        AddHookType(&a);
        AddHookType(&b);
        // C has the message hook alone, so it adds no render or post event.
        AddHookType(&c, HOOK_MESSAGE);
        // The orders are reversed against the registration, and both are set before the sort,
        // since an index may mean another type afterwards.
        GetComponentTypeAt(m_Register, 0)->m_UpdateOrder = 2;
        GetComponentTypeAt(m_Register, 1)->m_UpdateOrder = 1;
        SortComponentTypes(m_Register);
        m_Collection = MakeCollection("main");

        Events().clear();
        EXPECT_TRUE(Render(m_Collection));
        EXPECT_TRUE(PostUpdate(m_Collection));
        EXPECT_EQ((std::vector<std::string>{"render B", "render A", "post B", "post A"}), Events());

        // B fails as the first type to render and A as the last in the post-update. Neither pass
        // stops early, hence 2 + 2 = 4 events.
        b.m_RenderResult = RESULT_UNKNOWN_ERROR;
        a.m_PostUpdateResult = RESULT_UNKNOWN_ERROR;
        Events().clear();
        EXPECT_FALSE(Render(m_Collection));
        EXPECT_FALSE(PostUpdate(m_Collection));
        EXPECT_EQ(4u, Events().size());
        EXPECT_FALSE(Render(m_Collection + 0x10000));
        EXPECT_FALSE(PostUpdate(m_Collection + 0x10000));
    }

    TEST_F(Update_, MovedInstancesGetFreshWorldTransforms)
    {
        HookType& a = Hook("A");
        HookType& b = Hook("B");
        uint32_t ta = AddHookType(&a);
        AddHookType(&b);
        // Index 1 is B. The flag makes the update refresh marked world matrices before B's pass,
        // which B's callback then observes.
        GetComponentTypeAt(m_Register, 1)->SetRequiresWorldTransforms(true);
        m_Collection = MakeCollection("main");
        HInstance x = Make("/x", MakePrototype({ta}));
        UpdateTransforms(Record());
        // Neither the old position nor the new 5, so a callback that did not run can be told from
        // one that saw a stale matrix.
        float seen_by_b = -1.0f;
        a.m_OnUpdate = [&](const UpdateComponentsParams*, UpdateComponentsResult* result) {
            // This write bypasses the setters, so m_TransformsUpdated is what tells the update
            // that something moved.
            Record(x)->m_Transform.m_Translation.x = 5.0f;
            result->m_TransformsUpdated = true;
            return RESULT_OK;
        };
        b.m_OnUpdate = [&](const UpdateComponentsParams*, UpdateComponentsResult*) {
            seen_by_b = Record()->m_WorldTransforms[Record(x)->m_Index].m_Col[3].x;
            return RESULT_OK;
        };
        UpdateContext context;
        EXPECT_TRUE(Update(m_Collection, &context));
        EXPECT_EQ(5.0f, seen_by_b);
        EXPECT_FALSE(Record()->m_DirtyTransforms);

        // Marked by a late pass: recomputed when the update ends.
        a.m_OnUpdate = nullptr;
        // No update pass is left after the late ones to ask for fresh matrices, so Update has to
        // recompute them before it returns.
        a.m_OnLate = [&](const UpdateComponentsParams*, UpdateComponentsResult* result) {
            Record(x)->m_Transform.m_Translation.x = 7.0f;
            result->m_TransformsUpdated = true;
            return RESULT_OK;
        };
        EXPECT_TRUE(Update(m_Collection, &context));
        EXPECT_FALSE(Record()->m_DirtyTransforms);
        EXPECT_EQ(7.0f, Record()->m_WorldTransforms[Record(x)->m_Index].m_Col[3].x);
    }
}
