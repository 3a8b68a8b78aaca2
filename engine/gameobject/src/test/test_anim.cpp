// Property animation: playback modes, vectors and their composite record,
// replacement, cancelling, listeners, deletion of the animated instance,
// curve release and the limits of a world.
#include "test_gameobject.h"

#include <math.h>

#include <algorithm>

#include <qesdk/gameobject/gameobject_anim.h>
#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/gameobject/gameobject_update.h>

#include "gameobject/comp_anim.h"

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;
    using qeVMath::Vector3;

    // Property and component ids reach the animation calls as 64-bit hashes, so a misspelled name
    // compiles and only shows up as a "not found" result.
    uint64_t H(const char* name)
    {
        return qeHashString64(name);
    }

    // Zeroing the whole record leaves the sample vector, the release function and its context
    // null, so a curve from here owns nothing. Tests that need easing samples or a release fill
    // those fields in afterwards.
    AnimationCurve Linear()
    {
        AnimationCurve curve;
        memset(&curve, 0, sizeof(curve));
        curve.m_Curve.m_Type = qeEasing::TYPE_LINEAR;
        return curve;
    }

    // Completion calls, in order.
    struct Stopped
    {
        HInstance m_Instance;
        uint64_t  m_PropertyId;
        bool      m_Finished;
        void*     m_User1;
    };

    // The completion function is a plain function pointer and cannot capture a test's locals, so
    // the calls are gathered in this one static list. SetUp clears it, otherwise one test would
    // count the calls of the test before.
    std::vector<Stopped>& StoppedCalls()
    {
        static std::vector<Stopped> calls;
        return calls;
    }

    // Tests tell animations apart by user1, the address of a local variable, so that pointer is
    // kept. The component id and the second user pointer are dropped.
    void RecordStopped(HInstance instance, uint64_t, uint64_t property_id, bool finished, void* user1, void*)
    {
        StoppedCalls().push_back({instance, property_id, finished, user1});
    }

    // A component whose properties are a number "value", a read-only number
    // "fixed" and a hash "name", all without live storage (so animations
    // write them through the set-property callback).
    struct ValueComponent
    {
        // Start value of the component animation test, which expects the halfway point between 2
        // and its target of 6.
        float    m_Value = 2.0f;
        uint64_t m_Name = 7;
        // Counts the successful writes only, so a test can tell how often the animation wrote and
        // not just what it wrote last.
        int      m_Sets = 0;
    };

    // One object stands in for every component of the "value" type, so two spawned instances would
    // share their values. SetUp resets it before each test.
    ValueComponent& TheComponent()
    {
        static ValueComponent component;
        return component;
    }

    // "value" and "fixed" read the same float and differ only in the read-only flag. That way a
    // refused animation of "fixed" can be put down to the flag and not to its type or value.
    PropertyResult ValueGetProperty(const GetPropertyParams* params, PropertyValue* out)
    {
        ValueComponent& component = TheComponent();
        if (params->m_PropertyId == H("value") || params->m_PropertyId == H("fixed"))
        {
            out->m_Variant = PropertyVariant::FromNumber(component.m_Value);
            out->m_ReadOnly = params->m_PropertyId == H("fixed");
            return PROPERTY_RESULT_OK;
        }
        // A property that can be read but has no values in between, used to get the
        // unsupported-type result.
        if (params->m_PropertyId == H("name"))
        {
            out->m_Variant = PropertyVariant::FromHash(component.m_Name);
            return PROPERTY_RESULT_OK;
        }
        return PROPERTY_RESULT_NOT_FOUND;
    }

    // Accepts numbers for "value" alone. Writes to "fixed" and "name", and values of another type,
    // end as "not found" and leave the counter as it was.
    PropertyResult ValueSetProperty(const SetPropertyParams* params)
    {
        if (params->m_PropertyId != H("value") || params->m_Value.m_Type != PROPERTY_TYPE_NUMBER)
            return PROPERTY_RESULT_NOT_FOUND;
        TheComponent().m_Value = (float)params->m_Value.m_Number;
        ++TheComponent().m_Sets;
        return PROPERTY_RESULT_OK;
    }

    class Anim : public GameObjectTest
    {
    protected:
        // Set by Collection() and used by Frame() and AnimateNumber(), so a test has to call
        // Collection() before either of them.
        HCollection m_Collection = 0;
        uint32_t    m_ValueType = 0;
        TestType*   m_ValueTestType = 0;
        PrototypeBuilder m_Builder;

        void SetUp() override
        {
            // The base fixture goes first, because the registrations below work on m_Register and
            // on the test types it provides.
            GameObjectTest::SetUp();
            StoppedCalls().clear();
            TheComponent() = ValueComponent();
            RegisterAnimType(m_Register);
            m_ValueTestType = &Type("value");
            ComponentType value_type = MakeType(m_ValueTestType, "valuec", 0x9000);
            value_type.SetGetPropertyFunction(ValueGetProperty);
            value_type.SetSetPropertyFunction(ValueSetProperty);
            // The count before a registration is the index the new type will get. It has to be
            // read before RegisterComponentType, since the prototype builder names the component's
            // type by this index.
            m_ValueType = GetComponentTypeCount(m_Register);
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &value_type));
            m_Builder.Add(m_Register, m_ValueType, "comp");
        }

        // ASSERT macros return from the enclosing function and therefore need one that returns
        // void. A failure here ends only this helper, and SetUp still goes on to register the
        // value type.
        static void RegisterAnimType(HRegister regist)
        {
            ComponentType type;
            memset(&type, 0, sizeof(type));
            type.m_ResourceType = (qeResource::HResourceType)0x8000;
            type.m_Name = "animc";
            type.m_Flags = GetComponentTypeCount(regist);
            ASSERT_EQ(RESULT_OK, CompAnimCreateType(0, &type));
            ASSERT_EQ(RESULT_OK, RegisterComponentType(regist, &type));
        }

        // max_instances limits more than the instances: the animation world's listener table gets
        // the same capacity, so tests with many listeners must ask for a larger collection. The
        // checks are EXPECT because ASSERT does not compile in a function that returns a value.
        HCollection Collection(uint32_t max_instances = 1024)
        {
            m_Collection = MakeCollection("main", max_instances);
            EXPECT_NE(0u, m_Collection);
            EXPECT_TRUE(GetAnimWorld(m_Collection) != 0);
            return m_Collection;
        }

        // Runs Update alone, with the default time scale of 1 and no fixed passes. Instances
        // marked by Delete therefore stay until the test calls PostUpdate itself.
        void Frame(float dt)
        {
            UpdateContext context;
            context.m_DT = dt;
            EXPECT_TRUE(Update(m_Collection, &context));
        }

        // Component 0 addresses the instance's own properties, such as position or scale. The
        // curve can be a local, as it is linear and has no release function to hand over.
        PropertyResult AnimateNumber(HInstance instance, const char* property, Playback playback, double to, float duration,
                                     float delay = 0.0f, AnimationStopped stopped = 0, void* user1 = 0, uint64_t component = 0)
        {
            AnimationCurve curve = Linear();
            return Animate(m_Collection, instance, component, H(property), playback, PropertyVariant::FromNumber(to), &curve,
                           duration, delay, stopped, user1, 0);
        }
    };

    // Each mode from 0 to 10 over one second, read after frames of the given
    // lengths; whether the animation is still alive afterwards.
    TEST_F(Anim, PlaybackModes)
    {
        struct Case
        {
            Playback           m_Playback;
            std::vector<float> m_Frames;
            float              m_Expected;
            bool               m_Alive;
        };
        // Start value 0, target 10, duration 1 s. Backward modes begin at the target: after 0.25 s
        // they read 7.5. A ping-pong makes its whole round trip within the duration, so 0.25 s is
        // half of the way out (5), 0.5 s the turning point (10) and 0.75 s half of the way back
        // (5). PLAYBACK_NONE writes nothing and does not end by itself, hence 0 and still alive
        // after 4 s.
        const Case cases[] = {
            {PLAYBACK_NONE, {0.5f, 0.5f, 3.0f}, 0.0f, true},
            {PLAYBACK_ONCE_FORWARD, {0.25f}, 2.5f, true},
            {PLAYBACK_ONCE_FORWARD, {0.5f, 0.75f}, 10.0f, false},
            {PLAYBACK_ONCE_BACKWARD, {0.25f}, 7.5f, true},
            {PLAYBACK_ONCE_BACKWARD, {2.0f}, 0.0f, false},
            {PLAYBACK_ONCE_PINGPONG, {0.25f}, 5.0f, true},
            {PLAYBACK_ONCE_PINGPONG, {0.5f}, 10.0f, true},
            {PLAYBACK_ONCE_PINGPONG, {0.75f}, 5.0f, true},
            {PLAYBACK_ONCE_PINGPONG, {1.0f}, 0.0f, false},
            {PLAYBACK_LOOP_FORWARD, {1.25f}, 2.5f, true},
            {PLAYBACK_LOOP_FORWARD, {0.5f, 0.5f, 0.25f}, 2.5f, true},
            {PLAYBACK_LOOP_BACKWARD, {1.25f}, 7.5f, true},
            {PLAYBACK_LOOP_PINGPONG, {1.25f}, 5.0f, true},
            {PLAYBACK_LOOP_PINGPONG, {2.5f}, 10.0f, true},    // cursor 0.5, direction flipped twice
            {PLAYBACK_LOOP_PINGPONG, {1000.5f}, 10.0f, true}, // a huge frame takes whole periods at once
        };
        Collection();
        for (const Case& c : cases)
        {
            // A new instance for each case puts the start value back to 0, whatever the case
            // before left in the position.
            HInstance instance = CreateInstance(m_Collection, 0);
            ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(instance, "position.x", c.m_Playback, 10.0, 1.0f));
            for (float dt : c.m_Frames)
                Frame(dt);
            std::string label = "playback " + std::to_string((int)c.m_Playback) + " after " + std::to_string(c.m_Frames.size()) + " frames";
            EXPECT_NEAR(c.m_Expected, GetInstancePosition(instance).x, 1e-4f) << label;
            EXPECT_EQ(c.m_Alive ? 1u : 0u, GetAnimationCount(m_Collection)) << label;
            // Looping cases are still alive here. Deleting the instance removes their animation,
            // so the count checked for the next case is its own.
            DeleteNow(instance);
            EXPECT_EQ(0u, GetAnimationCount(m_Collection));
        }
    }

    // Checks that progress through the duration goes through the easing function, and that a
    // duration of zero is accepted.
    TEST_F(Anim, EasingAndZeroDuration)
    {
        Collection();
        HInstance instance = CreateInstance(m_Collection, 0);
        AnimationCurve curve = Linear();
        curve.m_Curve.m_Type = qeEasing::TYPE_INQUAD;
        ASSERT_EQ(PROPERTY_RESULT_OK, Animate(m_Collection, instance, 0, H("position.y"), PLAYBACK_ONCE_FORWARD,
                                              PropertyVariant::FromNumber(4.0), &curve, 2.0f, 0.0f, RecordStopped, 0, 0));
        Frame(1.0f);
        // One second of two is a progress of 0.5. The expected value calls the same easing
        // function, so this checks progress and scaling and not the shape of the curve.
        EXPECT_NEAR(4.0f * qeEasing::Evaluate(qeEasing::TYPE_INQUAD, 0.5f), GetInstancePosition(instance).y, 1e-4f);

        // Duration 0 ends in the first frame at the target.
        ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(instance, "position.z", PLAYBACK_ONCE_FORWARD, 3.0, 0.0f));
        // Any frame length would do here: with no duration to divide the time by, the first step
        // has to land exactly on the target.
        Frame(0.016f);
        EXPECT_FLOAT_EQ(3.0f, GetInstancePosition(instance).z);
    }

    // A number target for a vector3 animates every element; the completion
    // function runs once, for the composite; world transforms follow.
    TEST_F(Anim, VectorPropertyHasOneCompletion)
    {
        Collection();
        HInstance instance = CreateInstance(m_Collection, 0);
        // Init computes the world transforms and adds the instance to the update, which the world
        // position read below depends on. The other tests read local properties and do without it.
        ASSERT_TRUE(Init(m_Collection));
        int listener = 0;
        ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(instance, "position", PLAYBACK_ONCE_FORWARD, 8.0, 1.0f, 0.0f, RecordStopped, &listener));
        // One composite record, which carries the completion function, plus one record each for x,
        // y and z.
        EXPECT_EQ(4u, GetAnimationCount(m_Collection));
        Frame(0.5f);
        // The pass marks transforms updated, so the world matrix follows.
        Vector3 world = GetInstanceWorldPosition(instance);
        EXPECT_NEAR(4.0f, world.x, 1e-4f);
        EXPECT_NEAR(4.0f, world.y, 1e-4f);
        EXPECT_NEAR(4.0f, world.z, 1e-4f);
        EXPECT_TRUE(StoppedCalls().empty());
        // The total is 1.1 s for a duration of 1 s. The overshoot must not carry the values past
        // 8.
        Frame(0.6f);
        ASSERT_EQ(1u, StoppedCalls().size());
        // The listener is told the property it asked for, not the id of an element such as
        // "position.x".
        EXPECT_EQ(H("position"), StoppedCalls()[0].m_PropertyId);
        EXPECT_TRUE(StoppedCalls()[0].m_Finished);
        EXPECT_EQ(&listener, StoppedCalls()[0].m_User1);
        EXPECT_EQ(0u, GetAnimationCount(m_Collection));
        // Finished animations must leave no entries behind: the listener table has a fixed
        // capacity, and leftovers would make later starts fail.
        EXPECT_EQ(0u, GetAnimWorld(m_Collection)->m_ListenerToIndex.Size());
        EXPECT_EQ(0u, GetAnimWorld(m_Collection)->m_InstanceToIndex.Size());
        Vector3 end = GetInstancePosition(instance);
        EXPECT_FLOAT_EQ(8.0f, end.x);
        EXPECT_FLOAT_EQ(8.0f, end.z);

        // "scale.xy": a composite and two elements; z stays.
        SetInstanceScale(instance, 1.0f);
        // The uniform scale of 1 set before gives z a known value, so a write to the element that
        // was not named would show.
        ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(instance, "scale.xy", PLAYBACK_ONCE_FORWARD, 3.0, 1.0f));
        EXPECT_EQ(3u, GetAnimationCount(m_Collection));
        Frame(1.0f);
        Vector3 scale = GetInstanceScale(instance);
        EXPECT_FLOAT_EQ(3.0f, scale.x);
        EXPECT_FLOAT_EQ(3.0f, scale.y);
        EXPECT_FLOAT_EQ(1.0f, scale.z);
    }

    // A property without live storage has no address to write to, so each step has to go through
    // the component's set function.
    TEST_F(Anim, ComponentPropertyThroughSetProperty)
    {
        Collection();
        HInstance instance = Spawn(m_Collection, m_Builder.Get());
        ASSERT_NE(0u, instance);
        ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(instance, "value", PLAYBACK_ONCE_FORWARD, 6.0, 1.0f, 0.0f, 0, 0, H("comp")));
        Frame(0.5f);
        EXPECT_FLOAT_EQ(4.0f, TheComponent().m_Value);   // from 2 (read at the start) to 6
        // One frame makes one write. Starting the animation reads the current value but must not
        // write it back.
        EXPECT_EQ(1, TheComponent().m_Sets);
    }

    // A second animation with a delay leaves the first alone until the delay
    // ran out; then the first is stopped and told it did not finish.
    TEST_F(Anim, DelayedReplacement)
    {
        Collection();
        HInstance instance = CreateInstance(m_Collection, 0);
        int first = 1, second = 2;
        ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(instance, "position.x", PLAYBACK_ONCE_FORWARD, 10.0, 2.0f, 0.0f, RecordStopped, &first));
        ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(instance, "position.x", PLAYBACK_ONCE_FORWARD, -10.0, 1.0f, 0.5f, RecordStopped, &second));
        Frame(0.25f);
        // The first animation is 0.25 s into its 2 s: 10 * 0.125 = 1.25. The second still has 0.25
        // s of its delay left.
        EXPECT_NEAR(1.25f, GetInstancePosition(instance).x, 1e-4f);
        EXPECT_TRUE(StoppedCalls().empty());
        Frame(0.5f);   // the delay runs out: the second starts from 1.25 and runs 0.25 s
        ASSERT_EQ(1u, StoppedCalls().size());
        EXPECT_EQ(&first, StoppedCalls()[0].m_User1);
        EXPECT_FALSE(StoppedCalls()[0].m_Finished);
        // Gives -1.5625. The replaced animation must not write in this frame: it would have
        // reached 3.75, and the second would then start from there instead of from 1.25.
        EXPECT_NEAR(1.25f + (-10.0f - 1.25f) * 0.25f, GetInstancePosition(instance).x, 1e-4f);
        // The second has run 0.25 s of its 1 s, so this frame takes it past its end and it reports
        // as finished.
        Frame(1.0f);
        ASSERT_EQ(2u, StoppedCalls().size());
        EXPECT_EQ(&second, StoppedCalls()[1].m_User1);
        EXPECT_TRUE(StoppedCalls()[1].m_Finished);
    }

    // Thousands of starts on one property in one frame: each replaces the one
    // before it, so only the last runs on; every other completion function is
    // told "not finished" once, and nothing of them stays in the world.
    TEST_F(Anim, ManyStartsOnOnePropertyLeaveTheLast)
    {
        const uint32_t count = 3000;
        Collection(count + 8);   // one listener each
        HInstance instance = CreateInstance(m_Collection, 0);
        HInstance other = CreateInstance(m_Collection, 0);
        // Only the addresses matter: each element is a distinct listener, and its position in the
        // array gives the number of its animation. The vector must not be resized while animations
        // hold these pointers.
        std::vector<int> listeners(count);
        int other_listener = 0, y_listener = 0;
        // Two loops that share either the property or the instance with the many starts, but not
        // both. They must survive, which shows that replacement goes by instance and property
        // together.
        ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(other, "position.x", PLAYBACK_LOOP_FORWARD, 1.0, 1.0f, 0.0f, RecordStopped, &other_listener));
        ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(instance, "position.y", PLAYBACK_LOOP_FORWARD, 1.0, 1.0f, 0.0f, RecordStopped, &y_listener));
        for (uint32_t i = 0; i < count; ++i)
            ASSERT_EQ(PROPERTY_RESULT_OK,
                      AnimateNumber(instance, "position.x", PLAYBACK_ONCE_FORWARD, (double)i, 1.0f, 0.0f, RecordStopped, &listeners[i]));
        Frame(0.5f);
        ASSERT_EQ(count - 1, StoppedCalls().size());
        std::vector<int> told(count, 0);
        for (const Stopped& call : StoppedCalls())
        {
            EXPECT_FALSE(call.m_Finished);
            EXPECT_EQ(instance, call.m_Instance);
            // The distance from the start of the array turns the listener pointer back into the
            // index of its animation.
            ++told[(int*)call.m_User1 - listeners.data()];
        }
        for (uint32_t i = 0; i + 1 < count; ++i)
            ASSERT_EQ(1, told[i]) << "animation " << i;
        EXPECT_EQ(0, told[count - 1]);
        // Half of the way from 0 to 2999 is 1499.5. The start must be 0, so none of the replaced
        // animations may have moved the position. The tolerance is wider than elsewhere because
        // floats of this size are coarser.
        EXPECT_NEAR(0.5f * (count - 1), GetInstancePosition(instance).x, 1e-2f);
        // Other instances and other properties run on.
        EXPECT_EQ(3u, GetAnimationCount(m_Collection));
        Frame(0.5f);
        ASSERT_EQ(count, StoppedCalls().size());
        EXPECT_EQ(&listeners[count - 1], StoppedCalls().back().m_User1);
        EXPECT_TRUE(StoppedCalls().back().m_Finished);
        EXPECT_FLOAT_EQ((float)(count - 1), GetInstancePosition(instance).x);
        EXPECT_EQ(2u, GetAnimationCount(m_Collection));
        // The two loops are what is left running, one entry each. The 3000 starts on the third
        // property must not leave an entry once the last has ended.
        EXPECT_EQ(2u, GetAnimWorld(m_Collection)->m_RunningToIndex.Size());
        DeleteNow(instance);
        DeleteNow(other);
        EXPECT_EQ(0u, GetAnimationCount(m_Collection));
        EXPECT_EQ(0u, GetAnimWorld(m_Collection)->m_RunningToIndex.Size());
        EXPECT_EQ(0u, GetAnimWorld(m_Collection)->m_InstanceToIndex.Size());
    }

    // One that starts with part of the frame as delay is not replaced by one
    // starting in the same frame after it, but is by one starting later.
    TEST_F(Anim, StartsInsideAFrameJoinTheRunningOnesAfterIt)
    {
        Collection();
        HInstance instance = CreateInstance(m_Collection, 0);
        int delayed = 1, at_once = 2, later = 3;
        // The delay of 0.05 s runs out halfway through the 0.1 s frame, so both animations start
        // within the same Update.
        ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(instance, "position.x", PLAYBACK_LOOP_FORWARD, 1.0, 1.0f, 0.05f, RecordStopped, &delayed));
        ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(instance, "position.x", PLAYBACK_LOOP_FORWARD, 1.0, 1.0f, 0.0f, RecordStopped, &at_once));
        Frame(0.1f);
        EXPECT_TRUE(StoppedCalls().empty());
        EXPECT_EQ(2u, GetAnimationCount(m_Collection));
        // By the next frame both earlier animations are running on this property, so this start
        // has to stop two of them and not just one.
        ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(instance, "position.x", PLAYBACK_LOOP_FORWARD, 1.0, 1.0f, 0.0f, RecordStopped, &later));
        Frame(0.1f);
        ASSERT_EQ(2u, StoppedCalls().size());
        std::vector<void*> users = {StoppedCalls()[0].m_User1, StoppedCalls()[1].m_User1};
        // The order in which the two are told is not part of the test. Sorting by the numbers
        // behind the pointers gives a fixed order, which the addresses of locals would not.
        std::sort(users.begin(), users.end(), [](void* a, void* b) { return *(int*)a < *(int*)b; });
        EXPECT_EQ(&delayed, users[0]);
        EXPECT_EQ(&at_once, users[1]);
        EXPECT_EQ(1u, GetAnimationCount(m_Collection));
    }

    // An instance's animations stay in the order they were added through
    // removals at its start, middle and end and additions after them: the
    // deletion of the instance tells them in that order.
    TEST_F(Anim, InstanceChainKeepsItsOrderThroughRemovals)
    {
        Collection();
        HInstance instance = CreateInstance(m_Collection, 0);
        // "position.x" appears twice on purpose: number 0 is cancelled before number 7 starts, so
        // number 7 is a new animation and replaces nothing.
        const char* properties[] = {"position.x", "position.y", "position.z", "scale.x", "scale.y", "scale.z", "euler.z", "position.x"};
        // Left uninitialized because only the addresses are used, never the values.
        int listeners[8];
        auto start = [&](int i) {
            ASSERT_EQ(PROPERTY_RESULT_OK,
                      AnimateNumber(instance, properties[i], PLAYBACK_LOOP_FORWARD, 1.0, 1.0f, 0.0f, RecordStopped, &listeners[i]));
        };
        for (int i = 0; i < 6; ++i)
            start(i);
        // Lets the six animations start running, so the cancels below remove running ones and not
        // ones that still wait for their first frame.
        Frame(0.1f);
        for (int i : {2, 5, 0})   // middle, last, first
            EXPECT_EQ(PROPERTY_RESULT_OK, CancelAnimations(m_Collection, instance, 0, qeHashString64(properties[i])));
        Frame(0.1f);
        ASSERT_EQ(3u, StoppedCalls().size());
        start(6);
        start(7);
        Frame(0.1f);
        // Drops the three calls of the cancelled animations, so the list then holds only what the
        // deletion reports.
        StoppedCalls().clear();
        DeleteNow(instance);
        std::vector<void*> told;
        for (const Stopped& call : StoppedCalls())
            told.push_back(call.m_User1);
        // The survivors 1, 3 and 4 keep their order, and 6 and 7 come after them. A new animation
        // must go to the end of the instance's chain even if its record reuses the place of a
        // removed one.
        std::vector<void*> expected = {&listeners[1], &listeners[3], &listeners[4], &listeners[6], &listeners[7]};
        EXPECT_EQ(expected, told);
        EXPECT_EQ(0u, GetAnimationCount(m_Collection));
        EXPECT_EQ(0u, GetAnimWorld(m_Collection)->m_RunningToIndex.Size());
    }

    // Cancelling ends an animation and tells its listener, while detaching only silences the
    // listener.
    TEST_F(Anim, CancelAndDetach)
    {
        Collection();
        HInstance instance = CreateInstance(m_Collection, 0);
        int a = 1, b = 2;
        ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(instance, "position", PLAYBACK_LOOP_FORWARD, 5.0, 1.0f, 0.0f, RecordStopped, &a));
        ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(instance, "scale.x", PLAYBACK_LOOP_FORWARD, 5.0, 1.0f, 0.0f, RecordStopped, &b));
        // Cancelling "position" stops its composite and its three elements.
        EXPECT_EQ(PROPERTY_RESULT_OK, CancelAnimations(m_Collection, instance, 0, H("position")));
        Frame(0.1f);
        // Four records were stopped but one call is made, as only the composite carries the
        // completion function.
        ASSERT_EQ(1u, StoppedCalls().size());
        EXPECT_EQ(&a, StoppedCalls()[0].m_User1);
        EXPECT_FALSE(StoppedCalls()[0].m_Finished);
        EXPECT_EQ(1u, GetAnimationCount(m_Collection));

        // Detached listeners are never called; their animation runs on.
        CancelAnimationCallbacks(m_Collection, &b);
        Frame(0.1f);
        EXPECT_EQ(1u, GetAnimationCount(m_Collection));
        // Property 0 matches all animations of the instance. The count below stays at 1 because
        // the remaining one was detached before it was cancelled.
        EXPECT_EQ(PROPERTY_RESULT_OK, CancelAnimations(m_Collection, instance, 0, 0));
        Frame(0.1f);
        EXPECT_EQ(0u, GetAnimationCount(m_Collection));
        EXPECT_EQ(1u, StoppedCalls().size());

        // Results of CancelAnimations.
        HCollection other = MakeCollection("other");
        // No animation is left at this point, so the results below come from checking the
        // instance, the component and the property name, not from searching the running
        // animations.
        EXPECT_EQ(PROPERTY_RESULT_INVALID_INSTANCE, CancelAnimations(other, instance, 0, H("position")));
        EXPECT_EQ(PROPERTY_RESULT_NOT_FOUND, CancelAnimations(m_Collection, instance, 0, H("nothing")));
        EXPECT_EQ(PROPERTY_RESULT_COMP_NOT_FOUND, CancelAnimations(m_Collection, instance, H("comp"), H("value")));
    }

    // Deleting the instance ends its animations at once with "not finished",
    // also when the instance is deleted by the deletion pass.
    TEST_F(Anim, DeletingTheInstance)
    {
        Collection();
        HInstance a = CreateInstance(m_Collection, 0);
        HInstance b = CreateInstance(m_Collection, 0);
        int la = 1, lb = 2;
        ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(a, "position", PLAYBACK_ONCE_FORWARD, 5.0, 1.0f, 0.0f, RecordStopped, &la));
        ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(b, "euler.z", PLAYBACK_ONCE_FORWARD, 90.0, 1.0f, 0.0f, RecordStopped, &lb));
        Frame(0.5f);
        // No frame runs between the deletion and the checks, so the completion call has to come
        // from within the deletion itself.
        DeleteNow(a);
        ASSERT_EQ(1u, StoppedCalls().size());
        EXPECT_EQ(a, StoppedCalls()[0].m_Instance);
        EXPECT_FALSE(StoppedCalls()[0].m_Finished);
        // The composite of "position" and its three elements are gone. What remains is the single
        // record of "euler.z" on the other instance.
        EXPECT_EQ(1u, GetAnimationCount(m_Collection));

        // Only marks the instance. Its animation is told and removed when PostUpdate deletes the
        // instance.
        Delete(m_Collection, b, false);
        EXPECT_TRUE(PostUpdate(m_Collection));
        ASSERT_EQ(2u, StoppedCalls().size());
        EXPECT_EQ(b, StoppedCalls()[1].m_Instance);
        EXPECT_EQ(0u, GetAnimationCount(m_Collection));
        EXPECT_EQ(0u, GetAnimWorld(m_Collection)->m_ListenerToIndex.Size());
        // A later frame must not tell the removed animations a second time.
        Frame(0.5f);
        EXPECT_EQ(2u, StoppedCalls().size());
    }

    // A completion function that starts an animation of the instance being
    // deleted cannot keep it alive: the removal ends and nothing of the
    // instance is left to write into freed storage.
    void Restart(HInstance instance, uint64_t, uint64_t, bool, void*, void* user2)
    {
        // The second user pointer is the call counter. It is passed on with each restart, so calls
        // for restarted animations are counted too.
        ++*(int*)user2;
        AnimationCurve curve = Linear();
        // Registers itself again, so a deletion that also told animations started during it would
        // never come to an end. The result is ignored because the test judges by what the world
        // holds afterwards.
        Animate(GetInstanceCollection(instance), instance, 0, H("position.x"), PLAYBACK_LOOP_FORWARD, PropertyVariant::FromNumber(1.0),
                &curve, 1.0f, 0.0f, Restart, 0, user2);
    }

    TEST_F(Anim, CompletionFunctionsMayStartAnimations)
    {
        Collection();
        HInstance instance = CreateInstance(m_Collection, 0);
        int calls = 0;
        AnimationCurve curve = Linear();
        ASSERT_EQ(PROPERTY_RESULT_OK, Animate(m_Collection, instance, 0, H("position.x"), PLAYBACK_ONCE_FORWARD,
                                              PropertyVariant::FromNumber(1.0), &curve, 0.5f, 0.0f, Restart, 0, &calls));
        Frame(0.5f);   // ends; the function starts a loop
        EXPECT_EQ(1, calls);
        EXPECT_EQ(1u, GetAnimationCount(m_Collection));
        Frame(0.25f);
        // The loop runs from 1, where the first animation ended, to its target of 1, so the value
        // is the same at any progress.
        EXPECT_FLOAT_EQ(1.0f, GetInstancePosition(instance).x);
        DeleteNow(instance);
        // The first call came from the end of the animation, the second from the deletion. A third
        // would mean that the animation started during the deletion was told as well.
        EXPECT_EQ(2, calls);
        EXPECT_EQ(0u, GetAnimationCount(m_Collection));
        EXPECT_EQ(0u, GetAnimWorld(m_Collection)->m_InstanceToIndex.Size());
    }

    // The curve's release runs once per Animate call, when the (composite)
    // animation is removed, and never for a failed call.
    struct ReleaseCount
    {
        int m_Count = 0;
    };

    // Frees nothing, since the samples and the counter are locals of the test. The context pointer
    // travels in the curve, so the count reaches the right test without a global.
    void CountRelease(AnimationCurve* curve)
    {
        ++((ReleaseCount*)curve->m_ReleaseContext)->m_Count;
    }

    TEST_F(Anim, CurveReleasedOnce)
    {
        Collection();
        HInstance instance = CreateInstance(m_Collection, 0);
        qeVMath::FloatVector samples(3);
        // Three samples lie at progress 0, 0.5 and 1, so halfway through the curve gives exactly
        // the middle one. 0.8 differs from the 0.5 of a linear curve, which shows that the samples
        // are used.
        samples.m_Values[0] = 0.0f;
        samples.m_Values[1] = 0.8f;
        samples.m_Values[2] = 1.0f;
        ReleaseCount released;
        AnimationCurve curve = Linear();
        curve.m_Curve.m_Type = qeEasing::TYPE_FLOAT_VECTOR;
        curve.m_Curve.m_Vector = &samples;
        curve.m_ReleaseFunction = CountRelease;
        curve.m_ReleaseContext = &released;
        ASSERT_EQ(PROPERTY_RESULT_OK, Animate(m_Collection, instance, 0, H("position"), PLAYBACK_ONCE_FORWARD,
                                              PropertyVariant::FromVector3(Vector3(10.0f, 0.0f, 0.0f)), &curve, 1.0f, 0.0f, 0, 0, 0));
        EXPECT_TRUE(curve.m_ReleaseFunction == 0);   // the animation owns it now
        Frame(0.5f);
        EXPECT_NEAR(8.0f, GetInstancePosition(instance).x, 1e-4f);
        EXPECT_EQ(0, released.m_Count);
        Frame(0.5f);
        // The composite and its three elements end in this frame, yet the curve they share is
        // released once and not four times.
        EXPECT_EQ(1, released.m_Count);

        // The successful call cleared the release function in the caller's curve, so the copy
        // needs it set again.
        AnimationCurve refused = curve;
        refused.m_ReleaseFunction = CountRelease;
        EXPECT_EQ(PROPERTY_RESULT_TYPE_MISMATCH, Animate(m_Collection, instance, 0, H("rotation"), PLAYBACK_ONCE_FORWARD,
                                                         PropertyVariant::FromNumber(1.0), &refused, 1.0f, 0.0f, 0, 0, 0));
        // A refused call leaves ownership with the caller: the function is still set and has not
        // been called. The caller has to release the curve itself.
        EXPECT_TRUE(refused.m_ReleaseFunction == CountRelease);
        EXPECT_EQ(1, released.m_Count);
    }

    // Each refused request must return its own result and store nothing, which the count at the
    // end confirms.
    TEST_F(Anim, AnimateResults)
    {
        Collection();
        HInstance instance = Spawn(m_Collection, m_Builder.Get());
        HCollection other = MakeCollection("other");
        // A handle that was valid once and is not zero, so the check has to notice that its
        // instance is gone.
        HInstance stale = CreateInstance(m_Collection, 0);
        DeleteNow(stale);
        struct Case
        {
            const char*     m_What;
            HCollection     m_Collection;
            HInstance       m_Instance;
            uint64_t        m_Component;
            const char*     m_Property;
            PropertyVariant m_To;
            PropertyResult  m_Expected;
        };
        // Each refused row breaks one condition. The hash property with a hash target has matching
        // types but still fails, because a hash has no values in between; a hash target for a
        // number property is a mismatch instead.
        const Case cases[] = {
            {"other collection", other, instance, 0, "position.x", PropertyVariant::FromNumber(1.0), PROPERTY_RESULT_INVALID_INSTANCE},
            {"no collection", 0, instance, 0, "position.x", PropertyVariant::FromNumber(1.0), PROPERTY_RESULT_INVALID_INSTANCE},
            {"stale instance", m_Collection, stale, 0, "position.x", PropertyVariant::FromNumber(1.0), PROPERTY_RESULT_INVALID_INSTANCE},
            {"unknown property", m_Collection, instance, 0, "nothing", PropertyVariant::FromNumber(1.0), PROPERTY_RESULT_NOT_FOUND},
            {"unknown component", m_Collection, instance, H("none"), "value", PropertyVariant::FromNumber(1.0), PROPERTY_RESULT_COMP_NOT_FOUND},
            {"read-only", m_Collection, instance, H("comp"), "fixed", PropertyVariant::FromNumber(1.0), PROPERTY_RESULT_UNSUPPORTED_OPERATION},
            {"hash target for a number", m_Collection, instance, 0, "position.x", PropertyVariant::FromHash(1), PROPERTY_RESULT_TYPE_MISMATCH},
            {"number target for a quat", m_Collection, instance, 0, "rotation", PropertyVariant::FromNumber(1.0), PROPERTY_RESULT_TYPE_MISMATCH},
            {"vector4 target for a vector3", m_Collection, instance, 0, "position", PropertyVariant::FromVector4(qeVMath::Vector4(1, 2, 3, 4)), PROPERTY_RESULT_TYPE_MISMATCH},
            {"hash property", m_Collection, instance, H("comp"), "name", PropertyVariant::FromHash(3), PROPERTY_RESULT_UNSUPPORTED_TYPE},
            {"number property", m_Collection, instance, H("comp"), "value", PropertyVariant::FromNumber(1.0), PROPERTY_RESULT_OK},
            {"quat property", m_Collection, instance, 0, "rotation", PropertyVariant::FromQuat(qeVMath::Quat(0, 0, 0, 1)), PROPERTY_RESULT_OK},
        };
        for (const Case& c : cases)
        {
            // A new curve for each row, because a successful call may change the one it is given.
            AnimationCurve curve = Linear();
            EXPECT_EQ(c.m_Expected, Animate(c.m_Collection, c.m_Instance, c.m_Component, H(c.m_Property), PLAYBACK_ONCE_FORWARD, c.m_To,
                                            &curve, 1.0f, 0.0f, 0, 0, 0))
                << c.m_What;
        }
        // One record for the number, and for the quat a composite plus four elements. The ten
        // refused rows add nothing.
        EXPECT_EQ(1u + 5u, GetAnimationCount(m_Collection));
    }

    // 65,000 animations fit; the next one is refused with the log line, and
    // the world keeps running.
    TEST_F(Anim, BufferLimit)
    {
        // No listeners are passed in this test, so the listener table, which holds only 1000
        // entries here, does not fill up before the animation buffer does.
        const uint32_t instances = 1000;
        Collection(instances);
        std::vector<HInstance> handles;
        for (uint32_t i = 0; i < instances; ++i)
            handles.push_back(CreateInstance(m_Collection, 0));
        // Fills the buffer up to three free records. The 64,997 starts give the first 997
        // instances 65 animations each and the last three 64. The delay of 10 s keeps them all
        // waiting, so they do not replace each other although they share a property.
        for (uint32_t i = 0; i < MAX_ANIMATIONS - 3; ++i)
            ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(handles[i % instances], "position.x", PLAYBACK_LOOP_FORWARD, 1.0, 1.0f, 10.0f));
        // A vector needs four records: refused whole when only three are left.
        EXPECT_EQ(PROPERTY_RESULT_BUFFER_OVERFLOW, AnimateNumber(handles[0], "position", PLAYBACK_ONCE_FORWARD, 1.0, 1.0f));
        // The refusal must come before anything is stored: a composite with only some of its
        // elements would show up in this count.
        EXPECT_EQ(MAX_ANIMATIONS - 3, GetAnimationCount(m_Collection));
        for (uint32_t i = 0; i < 3; ++i)
            ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(handles[0], "position.y", PLAYBACK_LOOP_FORWARD, 1.0, 1.0f, 10.0f));
        EXPECT_EQ(MAX_ANIMATIONS, GetAnimationCount(m_Collection));
        EXPECT_EQ(PROPERTY_RESULT_BUFFER_OVERFLOW, AnimateNumber(handles[0], "position.x", PLAYBACK_ONCE_FORWARD, 1.0, 1.0f));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Animation could not be stored since the buffer is full (65000)."));
        DeleteNow(handles[1]);
        // The second instance got 65 of the animations, and deleting it gives exactly those
        // records back.
        EXPECT_EQ(MAX_ANIMATIONS - 65u, GetAnimationCount(m_Collection));
        Frame(0.5f);
        // Half a second is well within the delay of 10 s, so nothing starts, ends or gets
        // replaced.
        EXPECT_EQ(MAX_ANIMATIONS - 65u, GetAnimationCount(m_Collection));
    }

    // The listener table holds one entry per instance the collection may
    // have: more listeners than that are refused.
    TEST_F(Anim, ListenerTableLimit)
    {
        // Four instances at most means four entries in the listener table, although the test
        // creates a single instance.
        Collection(4);
        HInstance instance = CreateInstance(m_Collection, 0);
        int listeners[5];
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(PROPERTY_RESULT_OK, AnimateNumber(instance, "position.x", PLAYBACK_ONCE_FORWARD, 1.0, 1.0f, 0.0f, RecordStopped, &listeners[i]));
        EXPECT_EQ(PROPERTY_RESULT_BUFFER_OVERFLOW,
                  AnimateNumber(instance, "position", PLAYBACK_ONCE_FORWARD, 1.0, 1.0f, 0.0f, RecordStopped, &listeners[4]));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Animation listener could not be stored since the buffer is full (4)."));
        // The refused vector animation left none of its four records behind, even though the
        // animation buffer had plenty of room.
        EXPECT_EQ(4u, GetAnimationCount(m_Collection));
        // Another animation of a known listener still fits.
        EXPECT_EQ(PROPERTY_RESULT_OK, AnimateNumber(instance, "position.y", PLAYBACK_ONCE_FORWARD, 1.0, 1.0f, 0.0f, RecordStopped, &listeners[0]));
        Frame(1.0f);
        // Three animations of "position.x" are replaced by the fourth, which then finishes, as
        // does the one of "position.y". The first listener is told twice, once for each of its
        // animations.
        EXPECT_EQ(5u, StoppedCalls().size());
        EXPECT_EQ(0u, GetAnimWorld(m_Collection)->m_ListenerToIndex.Size());
    }

    TEST_F(Anim, TypeSettings)
    {
        ComponentType type;
        // Starting from zeros shows which fields CompAnimCreateType sets itself, and lets the null
        // checks below prove which callbacks it leaves out.
        memset(&type, 0, sizeof(type));
        ASSERT_EQ(RESULT_OK, CompAnimCreateType(0, &type));
        EXPECT_EQ(250, type.m_UpdateOrder);
        EXPECT_TRUE(type.RequiresWorldTransforms());
        EXPECT_TRUE(type.m_UpdateFunction == CompAnimUpdate);
        EXPECT_TRUE(type.m_CreateFunction == 0 && type.m_GetPropertyFunction == 0 && type.m_FixedUpdateFunction == 0);

        CreateWorldParams params;
        memset(&params, 0, sizeof(params));
        // With all parameters zero, creating a world has to report an error instead of using them.
        // The deletion below is held to the same rule.
        EXPECT_EQ(RESULT_UNKNOWN_ERROR, CompAnimNewWorld(&params));
        DeleteWorldParams delete_params = {0, 0};
        EXPECT_EQ(RESULT_UNKNOWN_ERROR, CompAnimDeleteWorld(&delete_params));
    }
}
