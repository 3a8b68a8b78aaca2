// Sound data and sound instances.
#include <math.h>

#include <atomic>
#include <thread>

#include <qesdk/ylib/time.h>

#include "test_sound.h"

namespace
{
    using namespace qeSoundTest;

    // Adds nothing to the fixture; it only gives these tests a suite name of their own.
    class SoundInstanceTest : public SoundTest
    {
    };

    // Reads from the stored copy first, then from replaced data, then through a callback. Only the
    // offset decides whether the stream has ended; a read that begins inside the data and runs
    // past it is partial.
    TEST_F(SoundInstanceTest, SoundDataRead)
    {
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        // The array also has the closing zero, which is why 10 is passed below and not
        // sizeof(text).
        const char text[] = "0123456789";   // 10 bytes
        qeSound::HSoundData data = 0;
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::NewSoundData(text, 10, qeSoundCodec::FORMAT_WAV, &data, 0));
        // Added by hand because the data does not come from NewTone.
        m_Data.push_back(data);
        EXPECT_TRUE(qeSound::IsSoundDataValid(data));
        // The size counts the SoundData structure as well as the bytes.
        EXPECT_EQ(10u + sizeof(qeSound::SoundData), qeSound::GetSoundResourceSize(data));

        struct Case
        {
            uint32_t        m_Offset;
            uint32_t        m_Size;
            qeSound::Result m_Result;
            uint32_t        m_Read;
            const char*     m_Bytes;
        };
        // At offset 6 only 4 of the 10 bytes are left, so the read is partial. At offset 10 even a
        // read of 0 bytes is the end. The last case would wrap to 3 if offset and size were added
        // in 32 bits, and so look like a valid range.
        const Case cases[] = {
            {0, 10, qeSound::RESULT_OK, 10, "0123456789"},
            {6, 10, qeSound::RESULT_PARTIAL_DATA, 4, "6789"},
            {3, 0, qeSound::RESULT_OK, 0, ""},
            {10, 1, qeSound::RESULT_END_OF_STREAM, 99, 0},
            {10, 0, qeSound::RESULT_END_OF_STREAM, 99, 0},
            {0xFFFFFFFFu, 4, qeSound::RESULT_END_OF_STREAM, 99, 0},
        };
        for (const Case& c : cases)
        {
            // Zeroed and larger than the data, so the bytes read always end in a zero and compare
            // as a string.
            char out[16] = {0};
            // 99 is a count no case can read; finding it again shows that a read at the end leaves
            // the count alone.
            uint32_t read = 99;
            EXPECT_EQ(c.m_Result, qeSound::SoundDataRead(data, c.m_Offset, c.m_Size, out, &read)) << c.m_Offset << "+" << c.m_Size;
            EXPECT_EQ(c.m_Read, read) << c.m_Offset << "+" << c.m_Size;
            if (c.m_Bytes)
            {
                EXPECT_STREQ(c.m_Bytes, out);
            }
        }
        char out[4];
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::SoundDataRead(data, 0, 4, out, 0));   // out read may be null

        // Replaced data and an attached callback.
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::SetSoundData(data, "ab", 2));
        uint32_t read = 0;
        EXPECT_EQ(qeSound::RESULT_PARTIAL_DATA, qeSound::SoundDataRead(data, 1, 4, out, &read));
        // The new data has 2 bytes, so offset 1 leaves 1.
        EXPECT_EQ(1u, read);
        // Captures nothing, so that it converts to a plain function pointer; what it saw goes out
        // through the context.
        auto callback = [](void* context, uint32_t offset, uint32_t size, void*, uint32_t* out_read) -> qeSound::Result {
            *(uint32_t*)context = offset + size;
            *out_read = 0;
            return qeSound::RESULT_PARTIAL_DATA;
        };
        uint32_t seen = 0;
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::SetSoundDataCallback(data, callback, &seen));
        // Offset 5 lies past the 2 stored bytes, which alone would give RESULT_END_OF_STREAM. The
        // partial result can only come from the callback, which goes before the copy.
        EXPECT_EQ(qeSound::RESULT_PARTIAL_DATA, qeSound::SoundDataRead(data, 5, 7, out, &read));
        // 5 + 7, so the offset and the size arrived unchanged.
        EXPECT_EQ(12u, seen);
        // A null callback makes the stored copy the source again.
        qeSound::SetSoundDataCallback(data, 0, 0);
        EXPECT_TRUE(qeSound::IsSoundDataValid(data));   // the copy is still there
    }

    // The release callback runs once, with the read context, when the last
    // reference goes: the data's own or a playing instance's.
    TEST_F(SoundInstanceTest, ReleaseCallbackWithTheLastReference)
    {
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        // Static because the release function below must convert to a plain function pointer and
        // so cannot capture locals.
        static int s_Released;
        static void* s_Context;
        // Statics keep their values when the test is repeated in one process.
        s_Released = 0;
        s_Context = 0;
        auto read = [](void*, uint32_t, uint32_t, void*, uint32_t* out_read) -> qeSound::Result {
            *out_read = 0;
            return qeSound::RESULT_END_OF_STREAM;
        };
        auto release = [](void* context) {
            ++s_Released;
            s_Context = context;
        };
        int context = 0;
        // The first round deletes the data with no instance, the second while an instance still
        // holds a reference.
        for (bool with_instance : {false, true})
        {
            SCOPED_TRACE(with_instance);
            s_Released = 0;
            qeSound::HSoundData data = NewTone("/sounds/released.wavc");
            // The test deletes this data itself, so the fixture must no longer list it.
            ForgetData(data);
            ASSERT_EQ(qeSound::RESULT_OK, qeSound::SetSoundDataReleaseCallback(data, release));
            // Made before the read callback is attached: the decoder has to open on the real tone,
            // and the callback reports only the end of the stream.
            qeSound::HSoundInstance instance = with_instance ? NewInstance(data) : 0;
            // The context given here is also the one the release callback receives, as checked at
            // the end of the round.
            ASSERT_EQ(qeSound::RESULT_OK, qeSound::SetSoundDataCallback(data, read, &context));
            ASSERT_EQ(qeSound::RESULT_OK, qeSound::DeleteSoundData(data));
            // With an instance alive, deleting the data gives up one reference but not the last.
            EXPECT_EQ(with_instance ? 0 : 1, s_Released);
            if (instance)
            {
                Forget(instance);
                ASSERT_EQ(qeSound::RESULT_OK, qeSound::DeleteSoundInstance(instance));
            }
            // Still 1 in the round without an instance, and now 1 in the other: one call in both
            // orders.
            EXPECT_EQ(1, s_Released);
            EXPECT_EQ(&context, s_Context);
        }
        // A slot used again starts without the callback.
        qeSound::HSoundData data = NewTone("/sounds/reused.wavc");
        ForgetData(data);
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::DeleteSoundData(data));
        // The 1 is left from the last round. The new data never had a release callback set, so
        // deleting it adds nothing.
        EXPECT_EQ(1, s_Released);
    }

    // Covers the starting values, the ranges and the two ways a change applies. The instance is
    // stopped during the table, so each value can be read back from m_Current; after Play only the
    // target moves.
    TEST_F(SoundInstanceTest, PanSpeedAndGainParameters)
    {
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        qeSound::HSoundInstance instance = NewInstance(NewTone("/sounds/params.wavc"));
        ASSERT_TRUE(instance);
        EXPECT_EQ(1.0f, instance->m_Gain.m_Current);
        EXPECT_EQ(0.5f, instance->m_Pan.m_Current);
        // The root of one half: at the middle pan each side gets half of the power.
        EXPECT_EQ(0.70710677f, instance->m_Matrix[qeSound::MATRIX_RIGHT_TO_RIGHT].m_Target);
        // Compared as a whole, so no other flag may be set on a new instance, playing and looping
        // included.
        EXPECT_EQ(qeSound::FLAG_MATRIX_DIRTY | qeSound::FLAG_FIRST_MIX, instance->m_Flags);
        EXPECT_EQ(1.0f, instance->m_Speed);

        struct Case
        {
            qeSound::Parameter m_Parameter;
            float              m_Value;
            float              m_Expected;
        };
        // Pan goes from -1..1 to 0..1 as (pan + 1) / 2, so 0 becomes 0.5 and values outside are
        // clamped. Speed is clamped to 0..50. NaN has to end inside the range too, here at 0.
        const Case cases[] = {
            {qeSound::PARAMETER_PAN, -2.0f, 0.0f},  {qeSound::PARAMETER_PAN, 0.0f, 0.5f},
            {qeSound::PARAMETER_PAN, 1.0f, 1.0f},   {qeSound::PARAMETER_PAN, 5.0f, 1.0f},
            {qeSound::PARAMETER_PAN, NAN, 0.0f},
            {qeSound::PARAMETER_SPEED, 80.0f, 50.0f}, {qeSound::PARAMETER_SPEED, -1.0f, 0.0f},
            {qeSound::PARAMETER_SPEED, 2.0f, 2.0f},   {qeSound::PARAMETER_SPEED, INFINITY, 50.0f},
            {qeSound::PARAMETER_GAIN, 0.3f, 0.3f},
        };
        for (const Case& c : cases)
        {
            // These parameters use only the first of the four floats; the 9s would show up if
            // another one were read.
            const float value[4] = {c.m_Value, 9.0f, 9.0f, 9.0f};
            ASSERT_EQ(qeSound::RESULT_OK, qeSound::SetParameter(instance, c.m_Parameter, value));
            float got = c.m_Parameter == qeSound::PARAMETER_PAN ? instance->m_Pan.m_Current
                      : c.m_Parameter == qeSound::PARAMETER_SPEED ? instance->m_Speed : instance->m_Gain.m_Current;
            EXPECT_EQ(c.m_Expected, got) << c.m_Parameter << " " << c.m_Value;
        }

        // A stopped instance takes a gain at once; a playing one only as its target.
        const float quarter[4] = {0.25f, 0, 0, 0};
        qeSound::SetParameter(instance, qeSound::PARAMETER_GAIN, quarter);
        ExpectRamp(instance->m_Gain, 0.25f, 0.25f, 0.25f);
        qeSound::Play(instance);
        const float half[4] = {0.5f, 0, 0, 0};
        // Cleared so that the check below proves that SetParameter sets it. The cast is there
        // because ~ gives an int.
        instance->m_Flags &= (uint8_t)~qeSound::FLAG_MATRIX_DIRTY;
        qeSound::SetParameter(instance, qeSound::PARAMETER_GAIN, half);
        ExpectRamp(instance->m_Gain, 0.25f, 0.25f, 0.5f);
        EXPECT_TRUE(instance->m_Flags & qeSound::FLAG_MATRIX_DIRTY);
        qeSound::SetParameter(instance, qeSound::PARAMETER_PAN, quarter);
        // (0.25 + 1) / 2.
        EXPECT_EQ(0.625f, instance->m_Pan.m_Target);
        EXPECT_EQ(0.0f, instance->m_Pan.m_Current);   // the NaN case's value

        qeTest::LogCapture log;
        EXPECT_EQ(qeSound::RESULT_INVALID_PROPERTY, qeSound::SetParameter(instance, (qeSound::Parameter)7, half));
        EXPECT_TRUE(log.Contains("ERROR:SOUND: Invalid parameter: 7 (/sounds/params.wavc)"));
    }

    // Pausing and stopping both end playback, but only stopping also resets the position, the
    // buffered frames and the end of stream flag.
    TEST_F(SoundInstanceTest, PlayPauseStopAndLooping)
    {
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        qeSound::HSoundInstance instance = NewInstance(NewTone("/sounds/play.wavc", 1000, 1, 5000));
        ASSERT_TRUE(instance);
        EXPECT_FALSE(qeSound::IsPlaying(instance));
        qeSound::Play(instance);
        EXPECT_TRUE(qeSound::IsPlaying(instance));
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::SetStartFrame(instance, 300));
        // These two stand for a sound that was played to its end, so that Stop has something to
        // reset.
        instance->m_FrameCount = 7;
        instance->m_Flags |= qeSound::FLAG_END_OF_STREAM;

        // Pause keeps the position; Stop rewinds to 4 frames of silence.
        qeSound::Pause(instance, true);
        EXPECT_FALSE(qeSound::IsPlaying(instance));
        EXPECT_EQ(300, qeSound::GetInternalPos(instance));
        qeSound::Pause(instance, false);
        // Pause with false starts the instance again from the kept position, without a call to
        // Play.
        EXPECT_TRUE(qeSound::IsPlaying(instance));
        qeSound::Stop(instance);
        EXPECT_FALSE(qeSound::IsPlaying(instance));
        EXPECT_EQ(0, qeSound::GetInternalPos(instance));
        // The count goes to the history length and not to 0, because the silent frames stay
        // buffered in front of the new start.
        EXPECT_EQ(qeSound::SOUND_MAX_HISTORY, instance->m_FrameCount);
        EXPECT_FALSE(instance->m_Flags & qeSound::FLAG_END_OF_STREAM);

        qeSound::SetLooping(instance, true, -1);
        EXPECT_TRUE(instance->m_Flags & qeSound::FLAG_LOOPING);
        // The counter is stored as given, the negative value included.
        EXPECT_EQ(-1, instance->m_LoopCounter);
        qeSound::SetLooping(instance, false, 0);
        EXPECT_FALSE(instance->m_Flags & qeSound::FLAG_LOOPING);
    }

    // Seconds become frames at the rate of the sound, 0.5 * 22050 = 11025, and are limited to its
    // length. 5 seconds would be frame 110250 but give 44100.
    TEST_F(SoundInstanceTest, StartTimeAndStartFrame)
    {
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        qeSound::HSoundData data = NewTone("/sounds/start.wavc", 22050, 2, 44100);
        struct Case
        {
            float    m_Seconds;
            int64_t  m_Position;
        };
        const Case cases[] = {
            {0.0f, 0},   // does nothing
            {-3.0f, 0},
            {NAN, 0},
            {0.5f, 11025},
            {1.0f, 22050},
            {5.0f, 44100},   // past the end: at the end
            // A script's extremes saturate instead of overflowing.
            {INFINITY, 44100},
            {3e38f, 44100},
        };
        for (const Case& c : cases)
        {
            // A new instance per case, so each starts at position 0 and a case that does nothing
            // is not hidden by the one before. None is deleted here, so with the one after the
            // loop nine are alive at once.
            qeSound::HSoundInstance instance = NewInstance(data);
            ASSERT_TRUE(instance);
            EXPECT_EQ(qeSound::RESULT_OK, qeSound::SetStartTime(instance, c.m_Seconds)) << c.m_Seconds;
            EXPECT_EQ(c.m_Position, qeSound::GetInternalPos(instance)) << c.m_Seconds;
        }
        qeSound::HSoundInstance instance = NewInstance(data);
        // The largest frame number must not turn negative or wrap on its way to the 64-bit
        // position.
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::SetStartFrame(instance, 0xFFFFFFFFu));
        EXPECT_EQ(44100, qeSound::GetInternalPos(instance));
    }

    // An instance holds a reference to its data, and its slot and decoder are given back when it
    // is deleted. The data here outlives its own handle until the last of its instances is gone.
    TEST_F(SoundInstanceTest, DeletingAPlayingInstanceAndDataLifetime)
    {
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        qeSound::HSoundData data = NewTone("/sounds/delete.wavc");
        qeSound::HSoundInstance a = NewInstance(data);
        qeSound::HSoundInstance b = NewInstance(data);
        ASSERT_TRUE(a && b);
        // One for the data itself and one for each of the two instances.
        EXPECT_EQ(3, data->m_RefCount);
        // Each instance has a decoder of its own, even when they share the data.
        EXPECT_EQ(2u, qeSoundCodec::GetDecoderCount(System()->m_CodecContext));

        // The resource lets go first: the data stays while instances use it.
        const uint16_t data_index = data->m_Index;
        qeSound::DeleteSoundData(data);
        ForgetData(data);
        // Still a valid index: two references are left, so the slot was not freed and the bytes
        // can still be read below.
        EXPECT_EQ(data_index, data->m_Index);
        uint32_t read = 0;
        char header[4];
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::SoundDataRead(data, 0, 4, header, &read));

        qeSound::Play(a);
        qeTest::LogCapture log;
        // Saved now, because deleting the instance overwrites its index.
        const uint16_t slot = a->m_Index;
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::DeleteSoundInstance(a));
        Forget(a);
        EXPECT_TRUE(log.Contains("ERROR:SOUND: Deleting playing sound instance (/sounds/delete.wavc)"));
        // The object can still be read after the delete because it is a slot of the system that is
        // marked free, not memory given back.
        EXPECT_EQ(qeSound::FREE_SLOT, a->m_Index);
        EXPECT_EQ(nullptr, a->m_Decoder);
        EXPECT_FALSE(a->m_Flags & qeSound::FLAG_PLAYING);
        EXPECT_EQ(1u, qeSoundCodec::GetDecoderCount(System()->m_CodecContext));

        // The freed slot is the next one handed out.
        qeSound::HSoundInstance c = NewInstance(data);
        ASSERT_TRUE(c);
        EXPECT_EQ(slot, c->m_Index);
        qeSound::DeleteSoundInstance(c);
        Forget(c);

        qeSound::DeleteSoundInstance(b);
        Forget(b);
        // Looks for another error line directly behind the first one, as deleting the stopped
        // instances should not report anything.
        EXPECT_FALSE(log.Contains("Deleting playing sound instance (/sounds/delete.wavc)\nERROR"));
        // b held the last reference, so deleting it freed the data and left the pool empty.
        EXPECT_EQ(qeSound::FREE_SLOT, data->m_Index);
        EXPECT_EQ(0u, System()->m_SoundDataPool.Size());
    }

    // Both limits are small enough to be reached with a few objects. Each failure has to null the
    // caller's handle, write a line and leave slots and reference counts as they were.
    TEST_F(SoundInstanceTest, OutOfSlotsAndUndecodableData)
    {
        // One instance is enough, and it makes a slot lost by the failed decoder show up at once.
        m_Params.m_MaxInstances = 1;
        m_Params.m_MaxSoundData = 2;
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        qeSound::HSoundData tone = NewTone("/sounds/one.wavc");
        qeSound::HSoundData broken = 0;
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::NewSoundData("junk", 4, qeSoundCodec::FORMAT_WAV, &broken,
                                                            qeHashString64("/sounds/junk.wavc")));
        m_Data.push_back(broken);

        qeTest::LogCapture log;
        // Not null to begin with, so the check below proves that the failing call wrote null.
        qeSound::HSoundData third = (qeSound::HSoundData)1;
        // The same result stands for too few data slots and too few instances; only the log line
        // tells them apart.
        EXPECT_EQ(qeSound::RESULT_OUT_OF_INSTANCES, qeSound::NewSoundData("x", 1, 0, &third, 0));
        EXPECT_EQ(nullptr, third);
        EXPECT_TRUE(log.Contains("ERROR:SOUND: Out of sound data slots (2). Increase the project setting 'sound.max_sound_data'"));

        // A decoder that refuses the data: the slot stays free.
        qeSound::HSoundInstance instance = (qeSound::HSoundInstance)1;
        EXPECT_EQ(qeSound::RESULT_INVALID_STREAM_DATA, qeSound::NewSoundInstance(broken, &instance));
        EXPECT_EQ(nullptr, instance);
        EXPECT_TRUE(log.Contains("ERROR:SOUND: Failed to decode sound /sounds/junk.wavc: (-2)"));
        // Back to the data's own reference; one kept by the failed instance would stop the data
        // from ever being freed.
        EXPECT_EQ(1, broken->m_RefCount);

        // Takes the only slot, which works only if the failed attempt above gave it back.
        ASSERT_TRUE(NewInstance(tone));
        EXPECT_EQ(qeSound::RESULT_OUT_OF_INSTANCES, qeSound::NewSoundInstance(tone, &instance));
        EXPECT_EQ(nullptr, instance);
        EXPECT_TRUE(log.Contains("ERROR:SOUND: Out of sound data instance slots (1). Increase the project setting 'sound.max_sound_instances'"));
    }

    TEST_F(SoundInstanceTest, FormatWithoutADecoder)
    {
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        // A real WAV tone, so the failure comes from the declared format alone: the bytes are not
        // examined to find a better decoder.
        std::vector<uint8_t> tone = MakeTone(44100, 2, 10);
        qeSound::HSoundData data = 0;
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::NewSoundData(tone.data(), (uint32_t)tone.size(), qeSoundCodec::FORMAT_OPUS,
                                                            &data, qeHashString64("/sounds/voice.opusc")));
        m_Data.push_back(data);
        qeTest::LogCapture log;
        qeSound::HSoundInstance instance = 0;
        // The codec reports a missing decoder as unsupported, but callers of the sound system get
        // the same result as for broken data. The log line has the difference.
        EXPECT_EQ(qeSound::RESULT_INVALID_STREAM_DATA, qeSound::NewSoundInstance(data, &instance));
        EXPECT_TRUE(log.Contains("ERROR:SOUND: Sound '/sounds/voice.opusc' uses FORMAT_OPUS, but no decoder was found. "
                                 "Ensure the codec is included in your App Manifest."));
        EXPECT_EQ(0u, qeSoundCodec::GetDecoderCount(System()->m_CodecContext));

        // A format the system does not know is read as WAV, with a line.
        qeSound::HSoundData odd = 0;
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::NewSoundData(tone.data(), (uint32_t)tone.size(), 7, &odd,
                                                            qeHashString64("/sounds/odd.xyzc")));
        m_Data.push_back(odd);
        // Works because the bytes are in fact a WAV file, the format the unknown one falls back
        // to.
        EXPECT_TRUE(NewInstance(odd));
        EXPECT_TRUE(log.Contains("ERROR:SOUND: Sound '/sounds/odd.xyzc' has the unknown format 7; it is read as FORMAT_WAV"));
    }

    // SetParameter and the mixer's end of a sound write the same flags byte.
    // The mixer side is played here by a thread that, holding the sound
    // mutex, ends the sound as the mixer does at the end of a stream.
    TEST_F(SoundInstanceTest, SetParameterWaitsForTheMixer)
    {
        // Has to be set before Start, which uses m_Params.
        m_Params.m_UseThread = 1;
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        qeSound::HSoundInstance instance = NewInstance(NewTone("/sounds/race.wavc"));
        ASSERT_TRUE(instance);
        qeSound::Play(instance);

        std::atomic<int> state(0);   // 1: mixer holds the mutex; 2: it has ended the sound
        std::thread mixer([&] {
            // Held until the thread function returns, so for both stores and the change between
            // them.
            qeSound::SoundLock lock(System());
            // Only after the lock is taken; announced earlier, the main thread could get the mutex
            // first and the order would be lost.
            state.store(1);
            // Keeps the mutex long enough for the main thread to arrive at SetParameter while the
            // sound still counts as playing.
            qeTime::Sleep(50000);
            instance->m_Flags &= (uint8_t)~qeSound::FLAG_PLAYING;
            // Stored before the lock is released, so whoever gets the mutex next is sure to see 2.
            state.store(2);
        });
        // Waits until the other thread owns the mutex, so that the call below has to compete for
        // it.
        while (state.load() == 0)
            std::this_thread::yield();
        const float gain[4] = {0.5f, 0, 0, 0};
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::SetParameter(instance, qeSound::PARAMETER_GAIN, gain));
        // SetParameter returned only after the sound had ended. Without the lock it would come
        // back during the sleep and find 1.
        EXPECT_EQ(2, state.load());
        // Joined before the flags are read below without a lock.
        mixer.join();
        // It saw the ended sound: the gain applies at once and playing stays off.
        EXPECT_FALSE(qeSound::IsPlaying(instance));
        // A playing instance would have moved only the target and left the previous gain at 1.
        EXPECT_EQ(0.5f, instance->m_Gain.m_Previous);
        EXPECT_TRUE(instance->m_Flags & qeSound::FLAG_MATRIX_DIRTY);
    }

    // Parameter changes while the mixer keeps ending the sound and clearing
    // the changed bit under the mutex; ThreadSanitizer checks the pair.
    TEST_F(SoundInstanceTest, SetParameterAgainstTheMixerUnderLoad)
    {
        m_Params.m_UseThread = 1;
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        qeSound::HSoundInstance instance = NewInstance(NewTone("/sounds/load.wavc"));
        ASSERT_TRUE(instance);

        std::atomic<bool> done(false);
        std::thread mixer([&] {
            // The lock is taken again in each round, so the main thread gets its turns in between.
            for (int i = 0; i < 2000; ++i)
            {
                qeSound::SoundLock lock(System());
                // Changing bits reads and writes the whole byte. Without the mutex, a flag set by
                // the other thread between the two would be lost.
                instance->m_Flags &= (uint8_t)~(qeSound::FLAG_PLAYING | qeSound::FLAG_MATRIX_DIRTY);
            }
            done.store(true);
        });
        const float pan[4] = {0.2f, 0, 0, 0};
        int changes = 0;
        // The second condition ensures at least one change, even if the mixer thread finishes
        // before this loop first looks.
        while (!done.load() || changes == 0)
        {
            // Sets the playing flag the other thread keeps clearing, so both threads really write
            // the same byte.
            qeSound::Play(instance);
            qeSound::SetParameter(instance, qeSound::PARAMETER_PAN, pan);
            ++changes;
        }
        mixer.join();
        EXPECT_GT(changes, 0);
        // (0.2 + 1) / 2. The target is the same whether the last change found the instance playing
        // or stopped, so the result does not depend on timing.
        EXPECT_EQ(0.6f, instance->m_Pan.m_Target);
    }
}
