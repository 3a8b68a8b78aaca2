// Animation players: the playback modes stepped frame by frame with the
// events they report, starting offsets, blending players, the playback rate
// and cursors that scripts may hand in as anything.
#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#include <qesdk/rig/rig.h>

#include "rig/rig_private.h"
#include "rig_fixture.h"

using namespace qeRig;
using qeRigTest::RigContextFixture;

namespace
{
    // One flat record for both kinds of event, so that a whole step can be compared as a single
    // vector. Completed events have no key time or weight and leave both at 0.
    struct Event
    {
        RigEventType m_Type;
        float        m_T;        // key time (keyframes)
        float        m_Weight;   // blend weight (keyframes)
        uint64_t     m_Animation;

        // Times and weights come out of float arithmetic, so they match within 1e-5; the type and
        // the animation must be equal.
        bool operator==(const Event& o) const
        {
            return m_Type == o.m_Type && fabsf(m_T - o.m_T) < 1e-5f && fabsf(m_Weight - o.m_Weight) < 1e-5f && m_Animation == o.m_Animation;
        }
    };

    // Lets gtest print readable events when a comparison fails. It has to sit in the namespace of
    // Event to be found.
    std::ostream& operator<<(std::ostream& out, const Event& e)
    {
        return out << (e.m_Type == EVENT_TYPE_COMPLETED ? "completed" : "key") << "(t " << e.m_T << ", w " << e.m_Weight << ", anim "
                   << e.m_Animation << ")";
    }

    // The type decides what `data` points to, so it is tested before the cast. The needed fields
    // are copied out, and the record does not depend on `data` after the callback returns.
    void RecordEvent(RigEventType type, void* data, void* user_data1, void*)
    {
        std::vector<Event>* events = (std::vector<Event>*)user_data1;
        if (type == EVENT_TYPE_KEYFRAME)
        {
            const KeyframeEventData* key = (const KeyframeEventData*)data;
            events->push_back(Event{type, key->m_T, key->m_BlendWeight, key->m_AnimationId});
        }
        else
        {
            const CompletedEventData* done = (const CompletedEventData*)data;
            events->push_back(Event{type, 0.0f, 0.0f, done->m_AnimationId});
        }
    }

    // The defaults describe what a single player reports without a blend: full weight and the
    // animation "anim".
    Event Key(float t, float weight = 1.0f, const char* animation = "anim")
    {
        return Event{EVENT_TYPE_KEYFRAME, t, weight, qeHashString64(animation)};
    }

    Event Completed(const char* animation = "anim")
    {
        return Event{EVENT_TYPE_COMPLETED, 0.0f, 0.0f, qeHashString64(animation)};
    }

    struct PlayerFixture : public RigContextFixture
    {
        // Only ever appended to by the callback, so a test that looks at one step must clear it
        // first.
        std::vector<Event> m_Events;

        HRigInstance CreateRecording() { return CreateRecording(m_Data); }

        // For tests that build their own data. That data must outlive the instance, which holds
        // pointers into it.
        HRigInstance CreateRecording(qeRigTest::RigData& data)
        {
            InstanceCreateParams params = data.Params();
            params.m_EventCallback = RecordEvent;
            params.m_EventCallbackUserData1 = &m_Events;
            return Create(params);
        }
    };
}

// One playback stepped frame by frame: the cursor after each step (as
// GetCursor reports it, in animation time) and the events of each step.
struct ModeCase
{
    const char*                     m_Name;
    uint32_t                        m_Playback;
    float                           m_Duration;
    std::vector<float>              m_Keys;
    // A fraction of the duration, not seconds.
    float                           m_Offset;
    float                           m_Dt;
    // Its length sets the number of steps, so m_Events needs at least as many entries.
    std::vector<float>              m_Cursors;
    std::vector<std::vector<Event>> m_Events;
};

// Each step checks both the reported cursor and the exact list of events, including their order. A
// key that lies just where a step ends is left to the next step, unless playback ends there: once
// backward holds back 0.5 in its first step and reports 0 and 0.5 in its last.
TEST_F(PlayerFixture, PlaybackModesStepAndReportEvents)
{
    // In the loop forward case 0.9 + 0.3 = 1.2 wraps to 0.2, passing 0.95 and then 0.1. The
    // backward loop shows 1.0 after two steps because its stored cursor has wrapped to 0 and is
    // counted from the end. In the pingpong loop 0.6 + 0.6 wraps to 0.2 on the way back, which is
    // reported as 1 - 0.2 = 0.8. The next step reaches 0.8 on the way back, reported as 0.2, and
    // passes the key at 0.25.
    const ModeCase cases[] = {
        {"once forward ends at the duration and reports its last key once", PLAYBACK_ONCE_FORWARD, 1.0f, {0.5f, 1.0f}, 0.0f, 0.4f,
         {0.4f, 0.8f, 1.0f, 1.0f},
         {{}, {Key(0.5f)}, {Key(1.0f), Completed()}, {}}},
        {"loop forward wraps past the end", PLAYBACK_LOOP_FORWARD, 1.0f, {0.1f, 0.6f, 0.95f}, 0.9f, 0.3f,
         {0.2f, 0.5f},
         {{Key(0.95f), Key(0.1f)}, {}}},
        {"loop backward runs from the end", PLAYBACK_LOOP_BACKWARD, 1.0f, {0.25f, 0.75f}, 0.0f, 0.5f,
         {0.5f, 1.0f, 0.5f},
         {{Key(0.75f)}, {Key(0.25f)}, {Key(0.75f)}}},
        {"loop pingpong turns round at each wrap", PLAYBACK_LOOP_PINGPONG, 1.0f, {0.25f}, 0.0f, 0.6f,
         {0.6f, 0.8f, 0.2f, 0.4f},
         {{Key(0.25f)}, {}, {Key(0.25f)}, {Key(0.25f)}}},
        {"once pingpong reports a key on the way out and back", PLAYBACK_ONCE_PINGPONG, 1.0f, {0.25f}, 0.0f, 0.5f,
         {0.5f, 1.0f, 0.5f, 0.0f},
         {{Key(0.25f)}, {}, {}, {Key(0.25f), Completed()}}},
        {"once backward ends at the start", PLAYBACK_ONCE_BACKWARD, 1.0f, {0.0f, 0.5f}, 0.0f, 0.5f,
         {0.5f, 0.0f},
         {{}, {Key(0.0f), Key(0.5f), Completed()}}},
        {"none holds the cursor", PLAYBACK_NONE, 1.0f, {0.0f, 0.5f}, 0.25f, 0.5f,
         {0.25f, 0.25f},
         {{}, {}}},
        {"zero duration completes at once", PLAYBACK_ONCE_FORWARD, 0.0f, {}, 0.0f, 0.5f,
         {0.0f, 0.0f},
         {{Completed()}, {}}},
        {"zero duration loops forever at 0", PLAYBACK_LOOP_FORWARD, 0.0f, {}, 0.0f, 0.5f,
         {0.0f, 0.0f, 0.0f},
         {{}, {}, {}}},
    };
    for (const ModeCase& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        // Built anew for each case, because the duration and the keys belong to the animation
        // record.
        qeRigTest::RigData data;
        qeRigYDF::RigAnimation& anim = data.AddAnimation("anim", c.m_Duration, 30.0f);
        data.SetEvents(anim, c.m_Keys);
        data.Finish();
        HRigInstance instance = CreateRecording(data);
        ASSERT_EQ(RESULT_OK, PlayAnimation(instance, qeHashString64("anim"), c.m_Playback, 0.0f, c.m_Offset, 1.0f));
        for (size_t step = 0; step < c.m_Cursors.size(); ++step)
        {
            SCOPED_TRACE("step " + std::to_string(step + 1));
            // Cleared before the update so that each step is compared with its own events only.
            m_Events.clear();
            Update(m_Context, c.m_Dt);
            EXPECT_NEAR(c.m_Cursors[step], GetCursor(instance, false), 1e-5f);
            EXPECT_EQ(c.m_Events[step], m_Events);
        }
        // Must happen before `data` goes out of scope at the end of this pass.
        Destroy(instance);
    }
}

TEST_F(PlayerFixture, OffsetsPlaceTheCursor)
{
    m_Data.AddAnimation("anim", 2.0f, 30.0f);
    m_Data.Finish();
    HRigInstance instance = CreateRecording();
    // Offsets are fractions of the two-second duration. Loops wrap them: 1.5 becomes 0.5 and so
    // 1.0 s, and -0.25 becomes 0.75 and so 1.5 s, while the whole number 2.0 lands on the end and
    // not on 0. Playing once clamps instead, so 7 gives 2.0 s. Offsets that are not finite start
    // at 0.
    const struct
    {
        uint32_t m_Playback;
        float    m_Offset;
        float    m_Cursor;   // stored cursor
    } cases[] = {
        {PLAYBACK_LOOP_FORWARD, 1.5f, 1.0f},
        {PLAYBACK_LOOP_FORWARD, 2.0f, 2.0f},
        {PLAYBACK_LOOP_FORWARD, -0.25f, 1.5f},
        {PLAYBACK_LOOP_FORWARD, 0.25f, 0.5f},
        {PLAYBACK_LOOP_BACKWARD, 0.25f, 0.5f},    // counted from the end
        {PLAYBACK_ONCE_BACKWARD, 0.0f, 0.0f},
        {PLAYBACK_ONCE_BACKWARD, 7.0f, 2.0f},     // clamped to 1
        {PLAYBACK_LOOP_FORWARD, NAN, 0.0f},
        {PLAYBACK_LOOP_FORWARD, INFINITY, 0.0f},
        {PLAYBACK_LOOP_FORWARD, -INFINITY, 0.0f},
        {PLAYBACK_ONCE_BACKWARD, NAN, 0.0f},
        {PLAYBACK_LOOP_BACKWARD, INFINITY, 0.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "playback " << c.m_Playback << " offset " << c.m_Offset);
        ASSERT_EQ(RESULT_OK, PlayAnimation(instance, qeHashString64("anim"), c.m_Playback, 0.0f, c.m_Offset, 1.0f));
        // Reads the stored cursor, since GetCursor turns it round for backward playback and would
        // hide what the offset did.
        EXPECT_NEAR(c.m_Cursor, GetCurrentPlayer(instance)->m_Cursor, 1e-5f);
    }
}

// Three samples at two per second put x at 0, 1 and 2 for the times 0, 0.5 and 1. The stored
// cursor starts at 0 but is counted from the end, so the first pose takes the last sample.
TEST_F(PlayerFixture, OnceBackwardSamplesTheLastFrameFirst)
{
    qeRigYDF::RigAnimation& anim = m_Data.AddAnimation("anim", 1.0f, 2.0f);
    m_Data.SetTracks(anim, {m_Data.Track("root", {0, 0, 0, 1, 0, 0, 2, 0, 0})});
    m_Data.Finish();
    HRigInstance instance = CreateRecording();
    ASSERT_EQ(RESULT_OK, PlayAnimation(instance, qeHashString64("anim"), PLAYBACK_ONCE_BACKWARD, 0.0f, 0.0f, 1.0f));
    EXPECT_FLOAT_EQ(0.0f, GetCurrentPlayer(instance)->m_Cursor);
    // A step of zero time computes the pose without moving the cursor.
    Update(m_Context, 0.0f);
    EXPECT_FLOAT_EQ(2.0f, GetPose(instance)[0].m_Local.m_Translation.x);
    EXPECT_FLOAT_EQ(1.0f, GetCursor(instance, true));
}

// "a" lasts 0.2 s and plays once while "b" fades in over 0.5 s. Keys carry the weight of their
// player: after 0.2 s the blend is at 0.4, so the key of "a" reports 1 - 0.4 = 0.6. "a" ends in
// that same step, but no completed event comes from it because "b" is already the current player.
TEST_F(PlayerFixture, BlendingPlayersBothReportKeysButOnlyTheCurrentCompletes)
{
    qeRigYDF::RigAnimation& a = m_Data.AddAnimation("a", 0.2f, 30.0f);
    qeRigYDF::RigAnimation& b = m_Data.AddAnimation("b", 1.0f, 30.0f);
    m_Data.SetEvents(a, {0.15f});
    m_Data.SetEvents(b, {0.05f});
    m_Data.Finish();
    HRigInstance instance = CreateRecording();
    ASSERT_EQ(RESULT_OK, PlayAnimation(instance, qeHashString64("a"), PLAYBACK_ONCE_FORWARD, 0.0f, 0.0f, 1.0f));
    ASSERT_EQ(RESULT_OK, PlayAnimation(instance, qeHashString64("b"), PLAYBACK_LOOP_FORWARD, 0.5f, 0.0f, 1.0f));

    Update(m_Context, 0.1f);   // blend fraction 0.2
    EXPECT_EQ(std::vector<Event>({Key(0.05f, 0.2f, "b")}), m_Events);
    m_Events.clear();
    Update(m_Context, 0.1f);   // 0.4: "a" reaches its end during the blend
    EXPECT_EQ(std::vector<Event>({Key(0.15f, 0.6f, "a")}), m_Events);
    EXPECT_TRUE(instance->m_Blending);
    EXPECT_TRUE(IsPlaying(instance));
    EXPECT_EQ(qeHashString64("b"), GetAnimation(instance));

    // Brings the blend time to 0.5 s in total, which ends it and stops the old player.
    Update(m_Context, 0.3f);   // the blend ends
    EXPECT_FALSE(instance->m_Blending);
    // There are two players, with index 0 or 1, so flipping the lowest bit picks the one that is
    // not current.
    EXPECT_FALSE(instance->m_Players[instance->m_CurrentPlayer ^ 1].m_Playing);
}

TEST_F(PlayerFixture, MissingAnimationsAndCancellingStopTheCurrentPlayer)
{
    m_Data.AddAnimation("anim", 1.0f, 30.0f);
    m_Data.Finish();
    HRigInstance instance = CreateRecording();
    ASSERT_EQ(RESULT_OK, PlayAnimation(instance, qeHashString64("anim"), PLAYBACK_LOOP_FORWARD, 0.0f, 0.0f, 1.0f));
    // The failed call does not leave the earlier loop running; the instance ends up idle.
    EXPECT_EQ(RESULT_ANIM_NOT_FOUND, PlayAnimation(instance, qeHashString64("missing"), PLAYBACK_LOOP_FORWARD, 0.0f, 0.0f, 1.0f));
    EXPECT_FALSE(IsPlaying(instance));

    ASSERT_EQ(RESULT_OK, PlayAnimation(instance, qeHashString64("anim"), PLAYBACK_LOOP_FORWARD, 0.0f, 0.0f, 1.0f));
    EXPECT_EQ(RESULT_OK, CancelAnimation(instance));
    EXPECT_FALSE(IsPlaying(instance));
    // Once cancelled, time passes without moving the cursor, and no completed event is sent.
    Update(m_Context, 0.5f);
    EXPECT_FLOAT_EQ(0.0f, GetCursor(instance, false));
    EXPECT_TRUE(m_Events.empty());

    InstanceCreateParams no_set = m_Data.Params();
    // Without an animation set a lookup fails in the same way as for an unknown name.
    no_set.m_AnimationSet = 0;
    EXPECT_EQ(RESULT_ANIM_NOT_FOUND, PlayAnimation(Create(no_set), qeHashString64("anim"), PLAYBACK_LOOP_FORWARD, 0.0f, 0.0f, 1.0f));
}

// Negative, NaN and infinite rates all become 0, whether they arrive through SetPlaybackRate or
// PlayAnimation. Playback then stands still but is not stopped.
TEST_F(PlayerFixture, PlaybackRatesAreNeverNegativeOrNonFinite)
{
    m_Data.AddAnimation("anim", 1.0f, 30.0f);
    m_Data.Finish();
    HRigInstance instance = CreateRecording();
    EXPECT_FLOAT_EQ(1.0f, GetPlaybackRate(instance));   // never played
    ASSERT_EQ(RESULT_OK, PlayAnimation(instance, qeHashString64("anim"), PLAYBACK_LOOP_FORWARD, 0.0f, 0.0f, 2.0f));
    EXPECT_FLOAT_EQ(2.0f, GetPlaybackRate(instance));
    Update(m_Context, 0.1f);
    // Rate 2 times a step of 0.1 s. The loop below relies on this position staying put.
    EXPECT_NEAR(0.2f, GetCursor(instance, false), 1e-6f);

    const float rates[] = {-1.0f, NAN, INFINITY, -INFINITY};
    for (float rate : rates)
    {
        SCOPED_TRACE(rate);
        SetPlaybackRate(instance, rate);
        EXPECT_EQ(0.0f, GetPlaybackRate(instance));
        Update(m_Context, 0.1f);
        EXPECT_NEAR(0.2f, GetCursor(instance, false), 1e-6f);
        // The offset 0.2 of a one-second animation puts the cursor back at 0.2, so the next pass
        // can make the same check.
        ASSERT_EQ(RESULT_OK, PlayAnimation(instance, qeHashString64("anim"), PLAYBACK_LOOP_FORWARD, 0.0f, 0.2f, rate));
        EXPECT_EQ(0.0f, GetPlaybackRate(instance));
    }
}

// Wrapping a looping cursor once took away the duration until the cursor was
// below it, which never ends once the cursor is so large that subtracting
// the duration leaves it unchanged.
TEST_F(PlayerFixture, HugeRatesWrapLoopsInOneStep)
{
    // The very short duration makes the laps pile up: at rate 1e7 a step of 0.016 s covers 160000
    // s, about 1.6e8 laps. Taking them off one by one would stall the test.
    m_Data.AddAnimation("short", 0.001f, 30.0f);
    m_Data.Finish();
    HRigInstance instance = CreateRecording();
    const uint32_t loops[] = {PLAYBACK_LOOP_FORWARD, PLAYBACK_LOOP_BACKWARD, PLAYBACK_LOOP_PINGPONG};
    // The infinite rate is turned into 0, so that case checks a cursor resting at 0. The other
    // rates stay finite even after the multiplication by the step.
    const float rates[] = {1e7f, 1e30f, INFINITY, 3.4e38f};
    for (uint32_t playback : loops)
    {
        for (float rate : rates)
        {
            SCOPED_TRACE(testing::Message() << "playback " << playback << " rate " << rate);
            ASSERT_EQ(RESULT_OK, PlayAnimation(instance, qeHashString64("short"), playback, 0.0f, 0.0f, rate));
            // Several steps, so that a cursor which has already wrapped is wrapped again, and
            // pingpong also runs after turning round.
            for (int i = 0; i < 3; ++i)
            {
                Update(m_Context, 0.016f);
                float cursor = GetCurrentPlayer(instance)->m_Cursor;
                // The upper bound is excluded because a loop that reaches the duration wraps to
                // the start.
                EXPECT_TRUE(cursor >= 0.0f && cursor < 0.001f) << cursor;
                EXPECT_TRUE(IsPlaying(instance));
            }
        }
    }
}

TEST_F(PlayerFixture, CursorsFromScriptsStayInsideTheAnimation)
{
    m_Data.AddAnimation("anim", 2.0f, 30.0f);
    m_Data.Finish();
    HRigInstance instance = CreateRecording();
    EXPECT_EQ(0.0f, GetCursor(instance, true));   // nothing playing
    ASSERT_EQ(RESULT_OK, PlayAnimation(instance, qeHashString64("anim"), PLAYBACK_LOOP_FORWARD, 0.0f, 0.0f, 1.0f));

    // With a duration of 2 s, 5.0 wraps to 1.0 s, which is 0.5 normalised, and -0.5 wraps to 1.5
    // s, which is 0.75. Values that are not finite go to 0. As a float, 1e30 is a whole number,
    // and it lands on the end, just as a whole offset does in a loop.
    const struct
    {
        float m_Cursor;
        bool  m_Normalized;
        float m_Expected;   // GetCursor, normalised
    } cases[] = {
        {0.5f, true, 0.5f}, {1.0f, false, 0.5f}, {5.0f, false, 0.5f}, {-0.5f, false, 0.75f},
        {NAN, false, 0.0f}, {INFINITY, true, 0.0f}, {1e30f, true, 1.0f},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.m_Cursor << (c.m_Normalized ? " normalised" : ""));
        EXPECT_EQ(RESULT_OK, SetCursor(instance, c.m_Cursor, c.m_Normalized));
        EXPECT_NEAR(c.m_Expected, GetCursor(instance, true), 1e-5f);
    }

    // Frame times that are not finite hold the cursor.
    SetCursor(instance, 0.5f, false);
    Update(m_Context, NAN);
    Update(m_Context, INFINITY);
    // Equal to the value set above, so neither update moved the cursor or left a NaN in it.
    EXPECT_FLOAT_EQ(0.5f, GetCursor(instance, false));
}

// Steps of 0.125 s add up without rounding and land exactly on both keys. A key on the boundary
// between two steps could be counted twice or not at all, and the totals would show either.
TEST_F(PlayerFixture, LoopsReportEachKeyOncePerLap)
{
    qeRigYDF::RigAnimation& anim = m_Data.AddAnimation("anim", 1.0f, 30.0f);
    m_Data.SetEvents(anim, {0.25f, 0.5f});
    m_Data.Finish();
    const uint32_t loops[] = {PLAYBACK_LOOP_FORWARD, PLAYBACK_LOOP_BACKWARD, PLAYBACK_LOOP_PINGPONG};
    // For pingpong a lap is one pass in one direction, so three laps run out, back and out again
    // and still meet each key three times.
    for (uint32_t playback : loops)
    {
        SCOPED_TRACE(playback);
        HRigInstance instance = CreateRecording();
        ASSERT_EQ(RESULT_OK, PlayAnimation(instance, qeHashString64("anim"), playback, 0.0f, 0.0f, 1.0f));
        // Drops anything recorded before the first step, so the totals cover the updates alone.
        m_Events.clear();
        for (int step = 0; step < 24; ++step)   // three laps of eight steps
            Update(m_Context, 0.125f);
        int quarter = 0, middle = 0;
        for (const Event& e : m_Events)
        {
            // A loop must not report completion, so any other event type fails the test here. The
            // exact comparison on the next line works because 0.25 has an exact float value.
            ASSERT_EQ(EVENT_TYPE_KEYFRAME, e.m_Type);
            (e.m_T == 0.25f ? quarter : middle)++;
        }
        EXPECT_EQ(3, quarter);
        EXPECT_EQ(3, middle);
        Destroy(instance);
    }
}
