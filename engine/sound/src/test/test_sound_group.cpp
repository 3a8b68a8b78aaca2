// Mixing groups: creation, gains, mute and the level history.
#include <math.h>

#include "test_sound.h"

namespace
{
    using namespace qeSoundTest;

    class SoundGroupTest : public SoundTest
    {
    protected:
        // Fills a group's mix buffers as the mixer would and records them.
        void MixBuffer(const char* name, float left, float right, uint32_t frames)
        {
            qeSound::SoundGroup* group = qeSound::FindGroup(System(), qeHashString64(name));
            // In a helper this only leaves the helper; the test that called it goes on, with the
            // failure recorded.
            ASSERT_NE(nullptr, group);
            for (uint32_t i = 0; i < frames; ++i)
            {
                // A square wave: the sign alternates, the level does not.
                group->m_MixBuffer[0][i] = (i % 2) ? -left : left;
                // With a constant level the RMS and the peak are both equal to that level, which
                // keeps the expected numbers simple.
                group->m_MixBuffer[1][i] = (i % 2) ? -right : right;
            }
            // One call adds one entry to the history, so a test counts its windows in calls of
            // MixBuffer.
            qeSound::RecordGroupLevelsNoLock(System(), frames);
        }
    };

    // A name that exists is found before the limit is checked, so adding it again succeeds even
    // when all 32 groups are taken.
    TEST_F(SoundGroupTest, AddGroupFindsOrCreatesUpTo32)
    {
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::AddGroup("master"));
        // The system starts with "master", so adding it finds that group and the count stays at 1.
        EXPECT_EQ(1u, System()->m_GroupCount);
        // Starts at 1 because "master" has the first place: 31 more groups make 32.
        for (int i = 1; i < 32; ++i)
            ASSERT_EQ(qeSound::RESULT_OK, qeSound::AddGroup(("group" + std::to_string(i)).c_str()));
        EXPECT_EQ(qeSound::RESULT_OUT_OF_GROUPS, qeSound::AddGroup("group32"));
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::AddGroup("group7"));
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::AddGroup("master"));

        uint64_t hashes[32];
        // Goes in as the size of hashes and comes back as the number of groups.
        uint32_t count = 32;
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::GetGroups(&count, hashes));
        EXPECT_EQ(32u, count);
        // The groups come out in the order they were created, from "master" at 0 to "group31" at
        // 31.
        EXPECT_EQ(qeHashString64("master"), hashes[0]);
        EXPECT_EQ(qeHashString64("group31"), hashes[31]);

        float gain = 0.0f;
        // The refused group left nothing behind that a lookup could find.
        EXPECT_EQ(qeSound::RESULT_NO_SUCH_GROUP, qeSound::GetGroupGain(qeHashString64("group32"), &gain));
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::GetGroupGain(qeHashString64("group31"), &gain));
        EXPECT_EQ(1.0f, gain);
    }

    // A gain can change at once when nobody hears it, but has to ramp when a playing instance in
    // the group would make the jump audible. The test reads the ramp itself, since GetGroupGain
    // gives only the value that was set.
    TEST_F(SoundGroupTest, GainJumpsUnlessAnInstanceIsAudible)
    {
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::AddGroup("music"));
        const uint64_t music = qeHashString64("music");
        qeSound::SoundGroup* group = qeSound::FindGroup(System(), music);

        // An instance elsewhere, or a silent one here, does not make it ramp.
        qeSound::HSoundData data = NewTone("/sounds/music.wavc");
        qeSound::HSoundInstance other = NewInstance(data);
        qeSound::Play(other);
        qeSound::HSoundInstance here = NewInstance(data);
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::SetInstanceGroup(here, "music"));
        const float zero[4] = {0.0f, 0, 0, 0};
        // Set before Play on purpose: a stopped instance takes the gain at once, while a playing
        // one would still be at its old gain and so be audible.
        qeSound::SetParameter(here, qeSound::PARAMETER_GAIN, zero);
        qeSound::Play(here);
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::SetGroupGain(music, 0.25f));
        // The last number is the target. All three are equal, so no ramp is left to run.
        ExpectRamp(group->m_Gain, 0.25f, 0.25f, 0.25f);

        // An audible instance: only the target moves; the update ramps to it.
        const float one[4] = {1.0f, 0, 0, 0};
        // Paused so that the gain of 1 applies at once; set while playing it would only become the
        // target and the instance would still be silent.
        qeSound::Pause(here, true);
        qeSound::SetParameter(here, qeSound::PARAMETER_GAIN, one);
        qeSound::Play(here);
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::SetGroupGain(music, 0.75f));
        ExpectRamp(group->m_Gain, 0.25f, 0.25f, 0.75f);
        float raw = 0.0f;
        qeSound::GetGroupGain(music, &raw);
        // The value asked for, although the ramp is still at 0.25.
        EXPECT_EQ(0.75f, raw);

        EXPECT_EQ(qeSound::RESULT_NO_SUCH_GROUP, qeSound::SetGroupGain(qeHashString64("none"), 1.0f));
        EXPECT_EQ(qeSound::RESULT_NO_SUCH_GROUP, qeSound::SetInstanceGroup(here, "none"));
        // The failed call did not take the instance out of its group.
        EXPECT_EQ(music, here->m_Group);
    }

    TEST_F(SoundGroupTest, GainThroughTheCurveKeepsTheRawValue)
    {
        // Has to be set before Start, which uses m_Params.
        m_Params.m_UseLinearGain = 0;
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        const uint64_t master = qeHashString64("master");
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::SetGroupGain(master, 0.5f));
        float raw = 0.0f;
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::GetGroupGain(master, &raw));
        EXPECT_EQ(0.5f, raw);
        // The curve turns 0.5 into about 0.0316, which is 10 to the power of -1.5 or -30 dB. The
        // mixer's value and the value for the caller are therefore kept apart.
        EXPECT_NEAR(0.0316f, System()->m_Groups[0].m_Gain.m_Target, 0.0001f);
    }

    TEST_F(SoundGroupTest, MuteAndToggle)
    {
        const uint64_t master = qeHashString64("master");
        const uint64_t missing = qeHashString64("missing");
        // Without a system.
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::SetGroupMute(master, true));
        // The call above reported success but had nothing to store the mute in; after Start the
        // group is not muted either.
        EXPECT_FALSE(qeSound::IsGroupMuted(master));

        ASSERT_EQ(qeSound::RESULT_OK, Start());
        EXPECT_EQ(qeSound::RESULT_NO_SUCH_GROUP, qeSound::SetGroupMute(missing, true));
        EXPECT_EQ(qeSound::RESULT_NO_SUCH_GROUP, qeSound::ToggleGroupMute(missing));
        // A missing group reads as not muted, so only the setters tell the caller that the name is
        // wrong.
        EXPECT_FALSE(qeSound::IsGroupMuted(missing));

        EXPECT_FALSE(qeSound::IsGroupMuted(master));
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::ToggleGroupMute(master));
        EXPECT_TRUE(qeSound::IsGroupMuted(master));
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::ToggleGroupMute(master));
        EXPECT_FALSE(qeSound::IsGroupMuted(master));
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::SetGroupMute(master, true));
        float gain = 0.0f;
        qeSound::GetGroupGain(master, &gain);
        EXPECT_EQ(1.0f, gain);   // muting keeps the gain
    }

    // The levels come from a history with one entry per mixed buffer, read from the newest back
    // for as long as the window reaches. Here that is one quiet buffer and then four loud ones.
    TEST_F(SoundGroupTest, RmsAndPeakOverWindows)
    {
        ASSERT_EQ(qeSound::RESULT_OK, Start());   // 48000 Hz, 1024 frames
        const uint64_t master = qeHashString64("master");
        // No level can be -1, so a call that does not write its outputs is noticed.
        float left = -1.0f, right = -1.0f;

        // Nothing mixed yet: 0, not 0 / 0.
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::GetGroupRMS(master, 0.1f, &left, &right));
        EXPECT_EQ(0.0f, left);
        EXPECT_EQ(0.0f, right);

        // Full scale left, half scale right, then a newer quiet buffer.
        for (int i = 0; i < 4; ++i)
            MixBuffer("master", 32767.0f, 16383.5f, 1024);
        MixBuffer("master", 0.0f, 0.0f, 1024);

        struct Case
        {
            float m_Window;
            float m_RmsLeft;     // < 0: only finite and within 0..1
            float m_PeakLeft;
        };
        // The RMS is the root of the mean square over the visited buffers. Two buffers give (0 +
        // 1) / 2 = 0.5 under the root, all five give 4 / 5 = 0.8. The peak is 1 as soon as one
        // loud buffer is inside.
        const Case cases[] = {
            {0.0f, 0.0f, 0.0f},                    // no entry visited
            {1024.0f / 48000.0f, 0.0f, 0.0f},      // the quiet newest buffer only
            {2048.0f / 48000.0f, sqrtf(0.5f), 1.0f},   // quiet + one loud
            {5 * 1024.0f / 48000.0f, sqrtf(0.8f), 1.0f},
            // Longer than the history stops at the never-written entries.
            {60.0f, sqrtf(0.8f), 1.0f},
            // A script's extremes: saturated or taken as 0, never undefined.
            {INFINITY, sqrtf(0.8f), 1.0f},
            {1e30f, sqrtf(0.8f), 1.0f},
            {-INFINITY, 0.0f, 0.0f},
            {NAN, 0.0f, 0.0f},
        };
        for (const Case& c : cases)
        {
            ASSERT_EQ(qeSound::RESULT_OK, qeSound::GetGroupRMS(master, c.m_Window, &left, &right)) << c.m_Window;
            EXPECT_NEAR(c.m_RmsLeft, left, 1e-4f) << c.m_Window;
            // The right side was filled with half of the left, and RMS and peak both scale with
            // the signal, so one expected column serves both channels.
            EXPECT_NEAR(c.m_RmsLeft * 0.5f, right, 1e-4f) << c.m_Window;
            ASSERT_EQ(qeSound::RESULT_OK, qeSound::GetGroupPeak(master, c.m_Window, &left, &right)) << c.m_Window;
            EXPECT_NEAR(c.m_PeakLeft, left, 1e-4f) << c.m_Window;
            EXPECT_NEAR(c.m_PeakLeft * 0.5f, right, 1e-4f) << c.m_Window;
        }

        // Recording cleared the buffers it measured.
        EXPECT_EQ(0.0f, System()->m_Groups[0].m_MixBuffer[0][0]);
        EXPECT_EQ(qeSound::RESULT_NO_SUCH_GROUP, qeSound::GetGroupRMS(qeHashString64("none"), 1.0f, &left, &right));
        EXPECT_EQ(qeSound::RESULT_NO_SUCH_GROUP, qeSound::GetGroupPeak(qeHashString64("none"), 1.0f, &left, &right));
    }

    // The levels are measured after the group gain: full scale at a gain of 0.5 reads as 0.5.
    TEST_F(SoundGroupTest, LevelsOfAFullRingAndTheGroupGain)
    {
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::AddGroup("fx"));
        const uint64_t fx = qeHashString64("fx");
        // Nothing plays in the group, so the gain applies at once and no buffer is recorded during
        // a ramp.
        qeSound::SetGroupGain(fx, 0.5f);
        // More buffers than the ring holds: a long window walks it again.
        for (int i = 0; i < 70; ++i)
            MixBuffer("fx", 32767.0f, 32767.0f, 1024);
        float left = 0.0f, right = 0.0f;
        // 70 buffers of 1024 frames are about 1.5 seconds at 48000 Hz. Half a second stays inside
        // what was recorded, while the other two windows ask for more.
        for (float window : {0.5f, 10.0f, INFINITY})
        {
            ASSERT_EQ(qeSound::RESULT_OK, qeSound::GetGroupRMS(fx, window, &left, &right));
            // All entries are the same, so the result must not depend on how many the window
            // visits. An entry counted wrongly or never written would pull it away from 0.5.
            EXPECT_NEAR(0.5f, left, 1e-4f) << window;
            ASSERT_EQ(qeSound::RESULT_OK, qeSound::GetGroupPeak(fx, window, &left, &right));
            EXPECT_NEAR(0.5f, right, 1e-4f) << window;
        }
    }
}
