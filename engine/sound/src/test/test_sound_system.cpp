// Start-up and shutdown, the settings, the update's early returns and the
// system-wide queries.
#include <dirent.h>
#include <math.h>
#include <stdio.h>

#include <qesdk/ylib/time.h>

#include "test_sound.h"

namespace
{
    using namespace qeSoundTest;
    using qeSound::SoundSystem;

    // Threads of this process named "sound".
    int CountSoundThreads()
    {
        // Linux lists one directory per live thread under /proc/self/task, and its comm file holds
        // the thread's name. A directory that cannot be opened gives -1, which matches neither the
        // 0 nor the 1 the tests expect, so it cannot pass for "no threads".
        int count = 0;
        DIR* dir = opendir("/proc/self/task");
        if (!dir)
            return -1;
        while (struct dirent* entry = readdir(dir))
        {
            // Leaves out "." and ".."; the real entries are numeric thread ids.
            if (entry->d_name[0] == '.')
                continue;
            char path[300];
            snprintf(path, sizeof(path), "/proc/self/task/%s/comm", entry->d_name);
            FILE* file = fopen(path, "r");
            // A thread may end between readdir and fopen. The name then stays empty from this
            // initializer and the thread is not counted.
            char name[64] = {0};
            if (file)
            {
                if (!fgets(name, sizeof(name), file))
                    name[0] = 0;
                fclose(file);
            }
            // The kernel ends comm with a newline, so it is part of the comparison and the whole
            // name has to match, not just a prefix.
            if (strcmp(name, "sound\n") == 0)
                ++count;
        }
        closedir(dir);
        return count;
    }

    // The number of "sound" threads once it is `expected`, or after 2 s: a
    // joined thread's entry may stay listed a moment after the join on a
    // loaded machine.
    int SoundThreadsOnceSettled(int expected)
    {
        int count = CountSoundThreads();
        for (int i = 0; i < 200 && count != expected; ++i)
        {
            qeTime::Sleep(10000);
            count = CountSoundThreads();
        }
        // After a timeout this returns the last count rather than an error, so the caller's EXPECT
        // shows how many threads were really left.
        return count;
    }

    class SoundSystemTest : public SoundTest
    {
    };

    // Each row goes through a complete start and shutdown inside one fixture. The body therefore
    // has to reset by hand whatever a row leaves in the device record, the parameters and the
    // fixture's lists.
    TEST_F(SoundSystemTest, StartUpDevicesAndFrameCounts)
    {
        struct Case
        {
            const char*     m_Device;
            qeSound::Result m_OpenResult;
            // Rows in which no device opens leave this at 0 and expect the mix rate 44100.
            // Otherwise the device's rate becomes the mix rate.
            uint32_t        m_DeviceRate;
            // With 0 the device has no frame count of its own, and the setting or the default for
            // the rate decides: at 48000 Hz, 1024 without settings and 512 with them. A device
            // count of 480 beats the setting of 512.
            uint32_t        m_DeviceFrames;
            uint8_t         m_UseThread;
            const char*     m_Settings;      // INI text, or null for no settings object
            qeSound::Result m_Result;
            uint32_t        m_MixRate;
            uint32_t        m_FrameCount;
            uint32_t        m_BufferCount;   // handed to Open; 0: not opened
            const char*     m_Line;          // a line the start-up logs
        };
        const Case cases[] = {
            {"x", qeSound::RESULT_OK, 0, 0, 0, 0, qeSound::RESULT_DEVICE_NOT_FOUND, 44100, 768, 0, "ERROR:SOUND: Failed to open device 'x'"},
            {"x", qeSound::RESULT_OK, 0, 0, 0, "[sound]\nsample_frame_count = 512\n", qeSound::RESULT_DEVICE_NOT_FOUND, 44100, 512, 0, 0},
            {"test_device", qeSound::RESULT_INIT_ERROR, 0, 0, 0, 0, qeSound::RESULT_INIT_ERROR, 44100, 768, 4, "ERROR:SOUND: Failed to open device 'test_device'"},
            {"test_device", qeSound::RESULT_OK, 48000, 0, 0, 0, qeSound::RESULT_OK, 48000, 1024, 4, "INFO:SOUND:   nSamplesPerSec:   48000"},
            {"test_device", qeSound::RESULT_OK, 32000, 0, 1, 0, qeSound::RESULT_OK, 32000, 544, 3, "INFO:SOUND:        useThread:   1"},
            {"test_device", qeSound::RESULT_OK, 22050, 0, 0, 0, qeSound::RESULT_OK, 22050, 384, 4, 0},
            {"test_device", qeSound::RESULT_OK, 96000, 0, 1, 0, qeSound::RESULT_OK, 96000, 1696, 3, 0},
            // The device's own frame count wins over the setting.
            {"test_device", qeSound::RESULT_OK, 48000, 480, 0, "[sound]\nsample_frame_count = 512\n", qeSound::RESULT_OK, 48000, 480, 4, 0},
            {"test_device", qeSound::RESULT_OK, 48000, 0, 0, "[sound]\nsample_frame_count = 512\n", qeSound::RESULT_OK, 48000, 512, 4, 0},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.m_Device) + " " + std::to_string(c.m_DeviceRate) + " " + (c.m_Settings ? c.m_Settings : ""));
            // A fresh record makes the open and close counts below belong to this row alone. It
            // has to come before the open result, rate and frame count are filled in, or it would
            // wipe them.
            Device() = DeviceRecord();
            Device().m_OpenResult = c.m_OpenResult;
            Device().m_MixRate = c.m_DeviceRate;
            Device().m_FrameCount = c.m_DeviceFrames;
            m_Params.m_OutputDevice = c.m_Device;
            m_Params.m_UseThread = c.m_UseThread;
            if (c.m_Settings)
                LoadSettings(c.m_Settings);

            // The capture has to exist before Start, because the lines looked for are logged
            // during start-up.
            qeTest::LogCapture log;
            EXPECT_EQ(c.m_Result, Start());
            // The system must exist even when Start returned an error, since the failing rows go
            // on to read its rate, frame count and buffer count.
            ASSERT_NE(nullptr, System());
            EXPECT_EQ(c.m_MixRate, qeSound::GetMixRate());
            EXPECT_EQ(c.m_FrameCount, System()->m_FrameCount);
            EXPECT_EQ(c.m_FrameCount, System()->m_CurrentFrameCount);
            EXPECT_EQ(c.m_UseThread ? 3u : 4u, System()->m_OutBufferCount);
            if (c.m_BufferCount)
            {
                ASSERT_EQ(1u, Device().m_Opens.size());
                EXPECT_EQ(c.m_BufferCount, Device().m_Opens[0].m_BufferCount);
                // Open gets the configured count, or 0 when nothing is configured, and not the
                // default worked out from the rate. In the 480 row the device is asked for 512 and
                // answers 480. The literal 512 fits because each row that has settings and reaches
                // Open sets that value.
                EXPECT_EQ(c.m_Settings ? 512u : 0u, Device().m_Opens[0].m_FrameCount);
            }
            else
            {
                EXPECT_TRUE(Device().m_Opens.empty());
            }
            EXPECT_EQ(c.m_Result == qeSound::RESULT_OK, System()->m_Device != nullptr);
            if (c.m_Line)
            {
                EXPECT_TRUE(log.Contains(c.m_Line));
            }
            // Without a device the system still works: instances can be made.
            NewInstance(NewTone("/sounds/start.wavc"));
            // Run by hand so that the next row can start a new system. The framework calls
            // TearDown again after the test body, so the handles of the system that is gone are
            // dropped from the lists here, and the settings are cleared so that they do not carry
            // over into a row without any.
            TearDown();
            m_Instances.clear();
            m_Data.clear();
            m_Config = 0;
            EXPECT_EQ(nullptr, System());
            // The close is counted only after the shutdown above. A device whose open failed must
            // not be closed, so those rows expect 0.
            EXPECT_EQ(Device().m_Opens.size() > 0 && c.m_OpenResult == qeSound::RESULT_OK ? 1 : 0, Device().m_Closes);
        }
    }

    TEST_F(SoundSystemTest, SettingsOutOfRangeAreClampedOrIgnored)
    {
        LoadSettings("[sound]\nmax_sound_instances = 70000\nmax_sound_data = -5\n"
                     "sample_frame_count = 20000\ngain = inf\nmax_sound_sources = 3\n");
        // Created after the settings are loaded, so the warnings found below were logged by Start,
        // when it reads and checks the values.
        qeTest::LogCapture log;
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        // Two kinds of correction show here. The counts are clamped to the nearest limit, 70000 to
        // 65535 and -5 to 0, while the frame count and the infinite gain are dropped in favour of
        // their defaults.
        EXPECT_EQ(65535u, System()->m_Instances.Size());
        EXPECT_EQ(65535u, System()->m_InstancePool.Capacity());
        EXPECT_EQ(0u, System()->m_SoundData.Size());
        EXPECT_EQ(1024u, System()->m_FrameCount);   // the 48000 Hz default, not 20000
        float gain = 0.0f;
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::GetGroupGain(qeHashString64("master"), &gain));
        EXPECT_EQ(1.0f, gain);
        EXPECT_TRUE(log.Contains("WARNING:YLIB: Invalid value 70000 of \"sound.max_sound_instances\""));
        EXPECT_TRUE(log.Contains("\"sound.max_sound_data\""));
        EXPECT_TRUE(log.Contains("\"sound.sample_frame_count\""));
        EXPECT_TRUE(log.Contains("\"sound.gain\""));

        // No sound-data slot: every creation fails with the out-of-slots error.
        std::vector<uint8_t> tone = MakeTone(44100, 1, 10);
        // Starts as a non-null dummy, so the null check below proves that the failed call wrote
        // the output.
        qeSound::HSoundData data = (qeSound::HSoundData)1;
        EXPECT_EQ(qeSound::RESULT_OUT_OF_INSTANCES, qeSound::NewSoundData(tone.data(), (uint32_t)tone.size(), 0, &data, 0));
        EXPECT_EQ(nullptr, data);
    }

    TEST_F(SoundSystemTest, InstanceSlotWithoutFrameBuffersIsNeverHandedOut)
    {
        // Static because a lambda converts to a plain function pointer only if it captures
        // nothing. The reset on the next line lets the test run more than once in one process.
        static int calls = 0;
        calls = 0;
        qeSound::FrameBufferAlloc original = qeSound::g_AllocInstanceFrames;
        // Every second buffer of slot 1 fails.
        qeSound::g_AllocInstanceFrames = [](uint32_t frames) -> float* {
            // Buffers are requested slot by slot, two for each: calls 1 and 2 serve slot 0, calls
            // 3 and 4 slot 1, calls 5 and 6 slot 2. Failing call 4 leaves slot 1 with one buffer
            // and the others complete.
            return ++calls == 4 ? 0 : qeSound::DefaultAllocInstanceFrames(frames);
        };
        m_Params.m_MaxInstances = 3;
        qeTest::LogCapture log;
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        // The allocator is a global, so it is put back as soon as the slots have been allocated;
        // later tests would otherwise run into the counting one.
        qeSound::g_AllocInstanceFrames = original;
        EXPECT_TRUE(log.Contains("ERROR:SOUND: Out of memory for the frame buffers of 1 of 3 sound instance slots"));

        qeSound::HSoundData data = NewTone("/sounds/slots.wavc");
        qeSound::HSoundInstance a = NewInstance(data);
        qeSound::HSoundInstance b = NewInstance(data);
        ASSERT_TRUE(a && b);
        // Three slots were configured and one is left out, so two instances succeed on slots 0 and
        // 2 and the third request fails.
        EXPECT_NE(1u, a->m_Index);
        EXPECT_NE(1u, b->m_Index);
        qeSound::HSoundInstance c = 0;
        EXPECT_EQ(qeSound::RESULT_OUT_OF_INSTANCES, qeSound::NewSoundInstance(data, &c));
        // The left-out slot does not count as playing for the update.
        qeSound::DeleteSoundInstance(a);
        qeSound::DeleteSoundInstance(b);
        Forget(a);
        Forget(b);
        EXPECT_EQ(0u, qeSound::GetUsedInstanceCount(System()));
        EXPECT_EQ(qeSound::RESULT_NOTHING_TO_PLAY, qeSound::Update());
    }

    TEST_F(SoundSystemTest, PlayCounterSkipsAllOnes)
    {
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        EXPECT_EQ(0u, qeSound::GetAndIncreasePlayCounter());
        // Sets the counter close to its end instead of counting there. The value after 0xFFFFFFFE
        // would be 0xFFFFFFFF, which is passed over, so the sequence goes on with 0 and 1.
        System()->m_PlayCounter = 0xFFFFFFFE;
        EXPECT_EQ(0xFFFFFFFEu, qeSound::GetAndIncreasePlayCounter());
        EXPECT_EQ(0u, qeSound::GetAndIncreasePlayCounter());
        EXPECT_EQ(1u, qeSound::GetAndIncreasePlayCounter());
    }

    TEST_F(SoundSystemTest, GainCurve)
    {
        struct Case
        {
            float m_Gain;
            float m_Scale;
        };
        // The curve is exponential: 0.5 gives 10^-1.5, about 0.0316. At 0.05 the same formula
        // would give 0.00141, but half of that is expected, so the curve drops faster near zero
        // and reaches exactly 0. Gains outside 0 to 1 take the value of the nearer end, and NaN
        // counts as silence.
        const Case cases[] = {
            {0.05f, 0.000706f}, {1.0f, 1.0f}, {0.0f, 0.0f}, {0.5f, 0.0316f},
            {2.0f, 1.0f}, {-1.0f, 0.0f}, {NAN, 0.0f},
        };
        m_Params.m_UseLinearGain = 0;
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        for (const Case& c : cases)
        {
            // No row expects -1, so a call that left the output untouched would be noticed.
            float scale = -1.0f;
            EXPECT_EQ(qeSound::RESULT_OK, qeSound::GetScaleFromGain(c.m_Gain, &scale));
            // The tolerance is 0.2 percent of the expected scale. The small constant keeps it
            // above zero for the rows that expect 0.
            EXPECT_NEAR(c.m_Scale, scale, c.m_Scale * 0.002f + 1e-7f) << c.m_Gain;
        }
        // The gain mode is given at start-up, so changing it takes a shutdown and a new start. No
        // sounds or instances were made here that would have to go first.
        qeSound::FinalizeSoundSystem();

        // Linear gain: used unchanged, not clamped.
        m_Params.m_UseLinearGain = 1;
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        float scale = 0.0f;
        qeSound::GetScaleFromGain(2.5f, &scale);
        EXPECT_EQ(2.5f, scale);
    }

    TEST_F(SoundSystemTest, MasterGainFromSettingsThroughTheCurve)
    {
        LoadSettings("[sound]\ngain = 0.5\nuse_linear_gain = 0\n");
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        const qeSound::SoundGroup& master = System()->m_Groups[0];
        // The raw gain keeps the configured 0.5, while the ramp holds the value after the curve,
        // 0.0316. Code that reads the gain back and code that mixes need different ones.
        EXPECT_EQ(0.5f, master.m_RawGain);
        EXPECT_NEAR(0.0316f, master.m_Gain.m_Current, 0.0001f);
        // All values of the ramp are equal, so the first mixed buffer already has the configured
        // gain instead of fading towards it.
        ExpectRamp(master.m_Gain, master.m_Gain.m_Current, master.m_Gain.m_Current, master.m_Gain.m_Current);
    }

    TEST_F(SoundSystemTest, RepeatedStartUpWithTheThreadLeavesNothing)
    {
        m_Params.m_UseThread = 1;
        for (int i = 0; i < 10; ++i)
        {
            ASSERT_EQ(qeSound::RESULT_OK, Start());
            // Exactly one thread in each round: a thread left over from an earlier round would
            // make this 2.
            EXPECT_EQ(1, CountSoundThreads());
            NewInstance(NewTone("/sounds/cycle.wavc"));
            TearDown();
            m_Instances.clear();
            m_Data.clear();
            EXPECT_EQ(0, SoundThreadsOnceSettled(0));
            EXPECT_EQ(nullptr, System());
        }
        // The system is already gone here. A further shutdown, an update and a pause must all
        // accept that and report success.
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::FinalizeSoundSystem());
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::Update());
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::SetPaused(true));
    }

    TEST_F(SoundSystemTest, UpdateWithoutTheThread)
    {
        Device().m_FreeSlots = 2;
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        // Nothing to play: the device is neither started nor fed.
        EXPECT_EQ(qeSound::RESULT_NOTHING_TO_PLAY, qeSound::Update());
        EXPECT_EQ(0, Device().m_Starts);
        // The update returns before it even asks the device for free slots, so an idle system
        // costs no device calls.
        EXPECT_EQ(0, Device().m_FreeSlotCalls);

        qeSound::HSoundInstance instance = NewInstance(NewTone("/sounds/update.wavc"));
        ASSERT_TRUE(instance);
        // The instance was never played. Its mere existence gets the update past the early return,
        // and this first pass also starts the device.
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::Update());
        EXPECT_EQ(1, Device().m_Starts);
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::Update());
        EXPECT_EQ(1, Device().m_Starts);
        // One query for each of the two updates, although the device has two free slots: the
        // number is read once per update, not once per buffer.
        EXPECT_EQ(2, Device().m_FreeSlotCalls);

        // Pausing has no effect without the thread.
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::SetPaused(true));
        EXPECT_EQ(0, System()->m_IsPaused.load());
    }

    TEST_F(SoundSystemTest, UpdateWithoutADeviceDoesNothing)
    {
        m_Params.m_OutputDevice = "default";
        EXPECT_EQ(qeSound::RESULT_DEVICE_NOT_FOUND, Start());
        qeSound::HSoundInstance instance = NewInstance(NewTone("/sounds/silent.wavc"));
        qeSound::Play(instance);
        // Without a device the update returns before mixing, so the instance keeps playing at
        // position 0 and never reaches its end.
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::Update());
        EXPECT_TRUE(qeSound::IsPlaying(instance));
        EXPECT_EQ(0, qeSound::GetInternalPos(instance));
    }

    TEST_F(SoundSystemTest, ThreadStatusAndPause)
    {
        m_Params.m_UseThread = 1;
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        EXPECT_EQ(qeSound::RESULT_NOTHING_TO_PLAY, qeSound::Update());
        qeSound::SetPaused(true);
        // With the thread, Update only hands back a status that the thread sets in its own time,
        // so the change is polled for up to one second. The check after the loop catches the case
        // where the tries ran out.
        for (int i = 0; i < 200 && qeSound::Update() != qeSound::RESULT_OK; ++i)
            qeTime::Sleep(5000);
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::Update());
        qeSound::SetPaused(false);
        for (int i = 0; i < 200 && qeSound::Update() != qeSound::RESULT_NOTHING_TO_PLAY; ++i)
            qeTime::Sleep(5000);
        EXPECT_EQ(qeSound::RESULT_NOTHING_TO_PLAY, qeSound::Update());
    }

    TEST_F(SoundSystemTest, InvalidatedDeviceIsReopened)
    {
        Device().m_FreeSlots = 1;
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        NewInstance(NewTone("/sounds/reset.wavc"));
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::Update());
        EXPECT_EQ(1, Device().m_Starts);
        // Any value other than 0 would do. It makes the later expectation of 1 prove that the
        // reopen restarted at buffer 0 and one buffer was queued.
        System()->m_NextOutBuffer = 2;

        qeTest::LogCapture log;
        // This call only marks the device as stopped and the reset as pending; the reopening is
        // left to the next Update.
        qeSound::OnDeviceInvalidated();
        // One line however often the device reports it.
        EXPECT_EQ(1, CountNewLines(log, "INFO:SOUND: Audio device invalidated, scheduling reset"));
        EXPECT_FALSE(System()->m_DeviceStarted);

        // A failed reopen stays pending and is tried again.
        Device().m_OpenResult = qeSound::RESULT_INIT_ERROR;
        EXPECT_EQ(qeSound::RESULT_INIT_ERROR, qeSound::Update());
        EXPECT_TRUE(log.Contains("ERROR:SOUND: Failed to reopen audio device"));
        EXPECT_TRUE(System()->m_DeviceResetPending);

        Device().m_OpenResult = qeSound::RESULT_OK;
        Device().m_MixRate = 44100;
        Device().m_FrameCount = 512;
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::Update());
        EXPECT_FALSE(System()->m_DeviceResetPending);
        // Three opens in all: the start, the failed retry and the successful one.
        EXPECT_EQ(3u, Device().m_Opens.size());
        EXPECT_EQ(44100u, qeSound::GetMixRate());
        EXPECT_EQ(1024u, System()->m_FrameCount);   // reported only
        // The reopened device gets output buffer 0 first.
        ASSERT_FALSE(Device().m_QueuedBuffers.empty());
        EXPECT_EQ(System()->m_OutBuffers[0], Device().m_QueuedBuffers.back());
        EXPECT_EQ(1u, System()->m_NextOutBuffer);
        EXPECT_TRUE(log.Contains("WARNING:SOUND: Audio device reported mix rate 44100 after reset (previous 48000)."));
        EXPECT_TRUE(log.Contains("WARNING:SOUND: Audio device reported frame count 512 after reset (previous 1024)."));
    }

    TEST_F(SoundSystemTest, QueriesAndDecoderSettings)
    {
        // These queries run before Start, so they must answer without a system.
        EXPECT_FALSE(qeSound::IsMusicPlaying());
        EXPECT_FALSE(qeSound::IsPhoneCallActive());
        qeSound::OnWindowFocus(false);   // no system: nothing happens
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        EXPECT_TRUE(System()->m_HasWindowFocus);
        qeSound::OnWindowFocus(false);
        EXPECT_FALSE(System()->m_HasWindowFocus);
        EXPECT_FALSE(qeSound::IsMusicPlaying());
        // Both fields start at 1, so the zeros below show that the call wrote them.
        qeSound::DecoderOutputSettings settings = {1, 1};
        qeSound::GetDecoderOutputSettings(&settings);
        EXPECT_EQ(0, settings.m_UseNormalizedFloatRange);
        EXPECT_EQ(0, settings.m_UseInterleaved);
    }
}
