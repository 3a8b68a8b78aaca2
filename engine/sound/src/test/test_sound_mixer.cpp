// The mixer and the update that drives it, on the recording device at
// 48000 Hz: resampling paths and steps, the channel matrix, ramps, stream
// ends and loops, master gain, sample formats, levels, and the kernels.
#include <math.h>

#include <qesdk/ylib/time.h>

#include "sound/sound_dsp.h"
#include "test_sound.h"

namespace
{
    using namespace qeSoundTest;

    // The tone decoder's square wave.
    float Square(uint64_t frame)
    {
        // Each half period is 50 frames: frames 0 to 49 are positive, 50 to 99 negative, and frame
        // 100 is positive again.
        return (frame / 50) % 2 ? -(float)TONE_AMPLITUDE : (float)TONE_AMPLITUDE;
    }

    // What the 16-bit output holds for a sample times a gain (groups of
    // eight round to nearest).
    int16_t Rounded(float sample, float gain)
    {
        // nearbyintf rounds ties to even in the default rounding mode, as the vector path does.
        // 1000 × 0.70710677 = 707.1 gives 707. Use it only for frame counts that are multiples of
        // eight, since the tail of a buffer truncates instead.
        return (int16_t)nearbyintf(sample * gain);
    }

    // Raw sample bytes of any width and channel count, for the formats the
    // tone decoder does not make: a header and the interleaved bytes.
    struct RawHeader
    {
        char     m_Magic[4];   // "RAW1"
        uint32_t m_Rate;
        uint32_t m_Channels;
        uint32_t m_Bits;
    };

    struct RawStream
    {
        // PlayRaw writes this header as plain memory and Open reads it back the same way, so the
        // layout only has to agree with itself.
        RawHeader            m_Header;
        std::vector<uint8_t> m_Bytes;
        uint32_t             m_Position;   // bytes
    };

    struct RawDecoder
    {
        // One flag for all raw streams. SetUp clears it, so a test that fails while it is set
        // cannot stall the tests after it.
        static inline bool s_Stalled = false;   // a stream still loading: OK with nothing

        static qeSoundCodec::Result Open(qeSound::HSoundData data, qeSoundCodec::HDecodeStream* out)
        {
            RawHeader header;
            uint32_t read = 0;
            qeSound::SoundDataRead(data, 0, sizeof(header), &header, &read);
            // The length is checked first, so data shorter than a header is refused before the
            // magic is compared.
            if (read != sizeof(header) || memcmp(header.m_Magic, "RAW1", 4) != 0)
                return qeSoundCodec::RESULT_INVALID_FORMAT;
            RawStream* stream = new RawStream();
            stream->m_Header = header;
            // Room for 65536 bytes of samples, and anything beyond that would be cut off. The
            // largest stream here, the ramp of 4096 stereo 16-bit frames, takes 16384.
            stream->m_Bytes.resize(1 << 16);
            uint32_t size = 0;
            qeSound::SoundDataRead(data, sizeof(header), (uint32_t)stream->m_Bytes.size(), stream->m_Bytes.data(), &size);
            // Shrinking to what was read makes size() the end of the stream, which Advance and
            // GetInfo both rely on.
            stream->m_Bytes.resize(size);
            stream->m_Position = 0;
            *out = stream;
            return qeSoundCodec::RESULT_OK;
        }
        // Frees the RawStream that Open allocated and handed out as an opaque handle.
        static void Close(qeSoundCodec::HDecodeStream s) { delete (RawStream*)s; }
        // Serves both Decode and Skip: a null out moves the position without copying. The count in
        // done can be lower than the bytes asked for, and zero with OK means nothing is ready yet.
        static qeSoundCodec::Result Advance(RawStream* s, char* out, uint32_t bytes, uint32_t* done)
        {
            uint32_t left = (uint32_t)s->m_Bytes.size() - s->m_Position;
            *done = 0;
            if (s_Stalled)
                return qeSoundCodec::RESULT_OK;
            // The end is reported only by a call that finds nothing left. With 44 bytes left and
            // 100 asked for, this call gives 44 and OK, and the next one gives the end.
            if (left == 0)
                return qeSoundCodec::RESULT_END_OF_STREAM;
            uint32_t n = bytes < left ? bytes : left;
            if (out)
                memcpy(out, s->m_Bytes.data() + s->m_Position, n);
            s->m_Position += n;
            *done = n;
            return qeSoundCodec::RESULT_OK;
        }
        static qeSoundCodec::Result Decode(qeSoundCodec::HDecodeStream s, char* buffers[], uint32_t bytes, uint32_t* decoded)
        {
            // GetInfo reports interleaved data, so both channels go into the first buffer.
            return Advance((RawStream*)s, buffers[0], bytes, decoded);
        }
        static qeSoundCodec::Result Skip(qeSoundCodec::HDecodeStream s, uint32_t bytes, uint32_t* skipped)
        {
            return Advance((RawStream*)s, 0, bytes, skipped);
        }
        static qeSoundCodec::Result Reset(qeSoundCodec::HDecodeStream s)
        {
            ((RawStream*)s)->m_Position = 0;
            return qeSoundCodec::RESULT_OK;
        }
        static void GetInfo(qeSoundCodec::HDecodeStream s, qeSoundCodec::Info* info)
        {
            RawStream* stream = (RawStream*)s;
            info->m_Rate = stream->m_Header.m_Rate;
            info->m_Size = (uint32_t)stream->m_Bytes.size();
            info->m_Channels = (uint8_t)stream->m_Header.m_Channels;
            info->m_BitsPerSample = (uint8_t)stream->m_Header.m_Bits;
            info->m_IsInterleaved = 1;
        }
        // Raw streams have no usable position, so tests that play them judge progress by the
        // samples that come out.
        static int64_t GetInternalPos(qeSoundCodec::HDecodeStream) { return 0; }
    };

    // Raw streams go by the format no real decoder claims.
    void RegisterRawDecoder()
    {
        // Static, because RegisterDecoder is given its address and the registration outlasts this
        // call.
        static qeSoundCodec::DecoderDesc desc = {"TestRawDecoder", qeSoundCodec::FORMAT_OPUS, 1000,
            RawDecoder::Open, RawDecoder::Close, RawDecoder::Decode, RawDecoder::Reset, RawDecoder::Skip,
            RawDecoder::GetInfo, RawDecoder::GetInternalPos, 0};
        static bool registered = false;
        // SetUp runs before each test, but the decoder must be registered once per process.
        if (!registered)
            qeSoundCodec::RegisterDecoder(&desc);
        registered = true;
    }

    class MixerTest : public SoundTest
    {
    protected:
        // With one free slot an update queues at most one buffer, which the checks for exactly one
        // buffer depend on. A test that needs more raises the count itself.
        void SetUp() override
        {
            SoundTest::SetUp();
            RegisterRawDecoder();
            RawDecoder::s_Stalled = false;
            Device().m_FreeSlots = 1;
        }

        // A playing instance of a tone, its parameters set before it plays.
        qeSound::HSoundInstance PlayTone(uint32_t rate, uint32_t channels, uint32_t frames, float pan = 0.0f,
                                         float speed = 1.0f)
        {
            qeSound::HSoundInstance instance = NewInstance(NewTone("/sounds/tone.wavc", rate, channels, frames));
            // Set before Play so that the first buffer already has these values throughout. The
            // pan test compares from frame 0 on and would fail if the mixer had to ramp to them.
            SetParameter(instance, qeSound::PARAMETER_PAN, pan);
            SetParameter(instance, qeSound::PARAMETER_SPEED, speed);
            EXPECT_EQ(qeSound::RESULT_OK, qeSound::Play(instance));
            return instance;
        }

        // Puts a header in front of the bytes and plays the result through RawDecoder, which is
        // chosen by the Opus format. The path given here is the one the expected log lines of the
        // refusal test contain. The rate and channel count are not checked, so a test can pass
        // unsupported ones.
        qeSound::HSoundInstance PlayRaw(uint32_t channels, uint32_t bits, const void* bytes, uint32_t size, float pan,
                                        uint32_t rate = 48000, float speed = 1.0f)
        {
            RawHeader header = {{'R', 'A', 'W', '1'}, rate, channels, bits};
            std::vector<uint8_t> data(sizeof(header) + size);
            memcpy(data.data(), &header, sizeof(header));
            memcpy(data.data() + sizeof(header), bytes, size);
            qeSound::HSoundData sound_data = 0;
            EXPECT_EQ(qeSound::RESULT_OK, qeSound::NewSoundData(data.data(), (uint32_t)data.size(), qeSoundCodec::FORMAT_OPUS,
                                                                &sound_data, qeHashString64("/sounds/raw.wavc")));
            m_Data.push_back(sound_data);
            qeSound::HSoundInstance instance = NewInstance(sound_data);
            SetParameter(instance, qeSound::PARAMETER_PAN, pan);
            SetParameter(instance, qeSound::PARAMETER_SPEED, speed);
            EXPECT_EQ(qeSound::RESULT_OK, qeSound::Play(instance));
            return instance;
        }

        static void SetParameter(qeSound::HSoundInstance instance, qeSound::Parameter parameter, float value)
        {
            // Parameters are passed as four floats; the scalar ones used here take the first.
            const float v[4] = {value, 0.0f, 0.0f, 0.0f};
            EXPECT_EQ(qeSound::RESULT_OK, qeSound::SetParameter(instance, parameter, v));
        }

        // One update; the buffers it queued.
        std::vector<std::vector<int16_t>> Mix(qeSound::Result expected = qeSound::RESULT_OK)
        {
            // Cleared first, so the result holds the buffers of this update alone.
            Device().m_Queued.clear();
            EXPECT_EQ(expected, qeSound::Update());
            return Device().m_Queued;
        }

        // Called at the end of each table case, so that the next case hears its own instance and
        // not a sum of two. Forget keeps the fixture's record in line with the deletion.
        void Remove(qeSound::HSoundInstance instance)
        {
            qeSound::DeleteSoundInstance(instance);
            Forget(instance);
        }
    };

    TEST_F(MixerTest, StepsAndResamplingPaths)
    {
        struct Case
        {
            uint32_t m_Rate;
            uint32_t m_Channels;
            float    m_Speed;
            uint64_t m_Step;       // in 1/2048 input frames per output frame
            bool     m_Identity;   // the output is the input times the gain, frame for frame
        };
        // The step is rate / 48000 × speed × 2048, cut to a whole number: 44100 / 48000 × 2048 =
        // 1881.6 gives 1881. Only step 2048 from a whole input frame can copy the input, and step
        // 0 stays on one frame and gives silence.
        const Case cases[] = {
            {44100, 2, 1.0f, 1881, false},
            {44100, 1, 1.0f, 1881, false},
            {48000, 2, 1.0f, 2048, true},
            {48000, 1, 1.0f, 2048, true},
            {48000, 2, 2.0f, 4096, false},
            {48000, 1, 0.0f, 0, false},
        };
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        // The sums below are written for buffers of 1024 frames, so another size must stop the
        // test here.
        ASSERT_EQ(1024u, System()->m_FrameCount);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::to_string(c.m_Rate) + " Hz, " + std::to_string(c.m_Channels) + " ch, speed " + std::to_string(c.m_Speed));
            qeSound::HSoundInstance instance = PlayTone(c.m_Rate, c.m_Channels, 48000, 0.0f, c.m_Speed);
            std::vector<std::vector<int16_t>> out = Mix();
            ASSERT_EQ(1u, out.size());
            ASSERT_EQ(2048u, out[0].size());

            // The decoder holds the frames the instance keeps past its position.
            uint64_t consumed = (uint64_t)qeSound::GetInternalPos(instance) - (instance->m_FrameCount - 4);
            // At speed 0 nothing is decoded, so the position stays 0. The sum below then holds
            // only if the instance still counts just its four initial frames.
            if (c.m_Step == 0)
            {
                EXPECT_EQ(0, qeSound::GetInternalPos(instance));
            }
            // Whole input frames and the leftover fraction must add up to every step taken. For
            // 44100 Hz, 1881 × 1024 = 1926144, which is 940 whole frames and a fraction of 1024.
            EXPECT_EQ(c.m_Step * 1024, consumed * 2048 + instance->m_FrameFraction);

            bool identity = true, silent = true;
            for (uint32_t f = 0; f < 1024; ++f)
            {
                // 0.70710677 is the square root of one half, the gain of each side at centre pan.
                int16_t expected = Rounded(Square(f), 0.70710677f);
                identity = identity && out[0][2 * f] == expected && out[0][2 * f + 1] == expected;
                silent = silent && out[0][2 * f] == 0 && out[0][2 * f + 1] == 0;
            }
            // Checked in both directions: the resampled cases must also differ from the plain copy
            // somewhere, which shows that the filter ran.
            EXPECT_EQ(c.m_Identity, identity);
            EXPECT_EQ(c.m_Step == 0, silent);
            Remove(instance);
        }
    }

    TEST_F(MixerTest, SpeedChangeLeavesThePolyphasePathOn)
    {
        // The default 1024 frames would hide the case: 1024 × 2252 is exactly 1126 × 2048 and
        // leaves no fraction. 1000 × 2252 = 2252000 leaves 1248.
        Device().m_FrameCount = 1000;   // 1000 × 2252 leaves a fraction
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        qeSound::HSoundInstance instance = PlayTone(48000, 2, 48000);
        Mix();
        EXPECT_EQ(0u, instance->m_FrameFraction);
        // 1.1 × 2048 = 2252.8, cut to a step of 2252.
        SetParameter(instance, qeSound::PARAMETER_SPEED, 1.1f);
        Mix();
        uint64_t fraction = instance->m_FrameFraction;
        EXPECT_EQ((1000u * 2252u) & 2047u, fraction);

        SetParameter(instance, qeSound::PARAMETER_SPEED, 1.0f);
        std::vector<std::vector<int16_t>> out = Mix();
        EXPECT_EQ(fraction, instance->m_FrameFraction);   // step 2048 keeps it
        // Filtered between input frames: not a plain copy of any of them.
        ASSERT_EQ(1u, out.size());
        // The flat parts of the square can come out at 707 even when filtered, so the test asks
        // only that some frames differ, as they do around the edges.
        int copies = 0;
        for (uint32_t f = 0; f < 1000; ++f)
            copies += out[0][2 * f] == 707 || out[0][2 * f] == -707;
        EXPECT_LT(copies, 1000);
    }

    TEST_F(MixerTest, PanThroughTheChannelMatrix)
    {
        struct Case
        {
            uint32_t m_Channels;
            float    m_Pan;
            float    m_Left;
            float    m_Right;
        };
        // The gains keep constant power: 0.7071 squared is one half, so the two sides add up to 1
        // at the centre just as they do at either end.
        const Case cases[] = {
            {1, 0.0f, 0.70710677f, 0.70710677f},   // the script's -1..1, centre 0
            {1, -1.0f, 1.0f, 0.0f},
            {1, 1.0f, 0.0f, 1.0f},
            {2, 0.0f, 0.70710677f, 0.70710677f},
        };
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::to_string(c.m_Channels) + " ch, pan " + std::to_string(c.m_Pan));
            qeSound::HSoundInstance instance = PlayTone(48000, c.m_Channels, 48000, c.m_Pan);
            std::vector<std::vector<int16_t>> out = Mix();
            ASSERT_EQ(1u, out.size());
            // Checks the gain the mixer holds after the mix; the samples below check the gain it
            // applied, on both sides.
            EXPECT_NEAR(c.m_Left, instance->m_Matrix[qeSound::MATRIX_LEFT_TO_LEFT].m_Current, 1e-7f);
            // Counting mismatches gives one failure with a number in place of up to 2048 separate
            // ones.
            int wrong = 0;
            for (uint32_t f = 0; f < 1024; ++f)
            {
                wrong += out[0][2 * f] != Rounded(Square(f), c.m_Left);
                wrong += out[0][2 * f + 1] != Rounded(Square(f), c.m_Right);
            }
            EXPECT_EQ(0, wrong);
            Remove(instance);
        }
    }

    TEST_F(MixerTest, GainChangeRampsAcrossTheBuffersOfTheSecondUpdate)
    {
        // Two free slots make each update queue two buffers, so the ramp has to continue from one
        // buffer into the next.
        Device().m_FreeSlots = 2;
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        qeSound::HSoundInstance instance = PlayTone(48000, 2, 48000);
        // The absolute left sample, so that the sign changes of the square do not disturb the
        // comparison of levels.
        auto magnitudes = [](const std::vector<int16_t>& buffer, uint32_t frame) { return abs(buffer[2 * frame]); };
        std::vector<std::vector<int16_t>> out = Mix();
        ASSERT_EQ(2u, out.size());
        EXPECT_EQ(707, magnitudes(out[1], 1023));

        SetParameter(instance, qeSound::PARAMETER_GAIN, 0.5f);
        out = Mix();
        ASSERT_EQ(2u, out.size());
        // The update right after the change still plays the old gain from its first frame to its
        // last; the ramp belongs to the update after it.
        EXPECT_EQ(707, magnitudes(out[0], 0));
        EXPECT_EQ(707, magnitudes(out[1], 1023));

        // The first buffer mixes the first half of the ramp (m_Index 0 of
        // m_Count 2), the second the rest.
        out = Mix();
        ASSERT_EQ(2u, out.size());
        // The level goes from 1000 × 0.7071 = 707 to half of that, 353.6, which rounds to 354. The
        // second buffer starts midway, at (707.1 + 353.6) / 2 = 530.
        EXPECT_EQ(707, magnitudes(out[0], 0));
        EXPECT_EQ(530, magnitudes(out[1], 0));
        EXPECT_EQ(354, magnitudes(out[1], 1023));
        // The level may stay or fall from one frame to the next but must not rise, which would
        // show as a step or a restart inside the ramp.
        int rises = 0;
        for (uint32_t b = 0; b < 2; ++b)
            for (uint32_t f = 1; f < 1024; ++f)
                rises += magnitudes(out[b], f) > magnitudes(out[b], f - 1);
        EXPECT_EQ(0, rises);

        // One update later the ramp is over and both buffers hold the new level.
        out = Mix();
        EXPECT_EQ(354, magnitudes(out[0], 0));
        EXPECT_EQ(354, magnitudes(out[1], 1023));
    }

    TEST_F(MixerTest, StreamEndsAndLoops)
    {
        struct Case
        {
            uint32_t m_Frames;
            int8_t   m_Loops;    // 0: not looping
            uint32_t m_Played;   // frames of the stream in the output
        };
        // Every case finishes inside one buffer of 1024 frames, which is why a single update is
        // enough to see the instance stop. Two loops mean two repeats after the first pass, 3 ×
        // 300 = 900 frames.
        const Case cases[] = {
            {500, 0, 500},
            {300, 2, 900},   // three times
            {0, -1, 0},      // an empty stream looping without end must not spin in the mix
        };
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::to_string(c.m_Frames) + " frames, loops " + std::to_string(c.m_Loops));
            qeSound::HSoundInstance instance = PlayTone(48000, 2, c.m_Frames);
            if (c.m_Loops)
                qeSound::SetLooping(instance, true, c.m_Loops);
            std::vector<std::vector<int16_t>> out = Mix();
            ASSERT_EQ(1u, out.size());
            int wrong = 0;
            // Frame 650 of the looping case is compared with frame 50 of its third pass. For the
            // empty stream m_Played is 0, so the modulo by zero frames is never evaluated.
            for (uint32_t f = 0; f < 1024; ++f)
            {
                // The copies of the last frame padding the stream are the
                // filter's look-ahead, not output: silence follows at once.
                int16_t expected = f < c.m_Played ? Rounded(Square(f % c.m_Frames), 0.70710677f) : 0;
                wrong += out[0][2 * f] != expected || out[0][2 * f + 1] != expected;
            }
            EXPECT_EQ(0, wrong);
            // This includes the empty stream: although it loops without end, it must stop rather
            // than stay playing.
            EXPECT_FALSE(qeSound::IsPlaying(instance));
            Remove(instance);
        }
    }

    TEST_F(MixerTest, MasterGainZeroWritesZerosWhileStreamsAdvance)
    {
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::SetGroupGain(qeHashString64("master"), 0.0f));
        qeSound::HSoundInstance instance = PlayTone(44100, 2, 44100);
        for (int update = 0; update < 2; ++update)
        {
            std::vector<std::vector<int16_t>> out = Mix();
            ASSERT_EQ(1u, out.size());
            EXPECT_EQ(std::vector<int16_t>(2048, 0), out[0]);
        }
        // Two updates use 2 × 1024 × 1881 / 2048 = 1881 input frames, so a position above 1800
        // shows that silence did not stop the decoding.
        EXPECT_GT(qeSound::GetInternalPos(instance), 1800);
        EXPECT_TRUE(qeSound::IsPlaying(instance));
    }

    TEST_F(MixerTest, SampleFormats)
    {
        std::vector<uint8_t> bytes8;
        for (int i = 0; i < 21; ++i)
            bytes8.push_back((uint8_t[]){128, 255, 0}[i % 3]);
        // What the bytes 128, 255 and 0 become on the 16-bit scale: silence, the highest and the
        // lowest value.
        const float values8[3] = {0.0f, 32639.0f, -32640.0f};
        std::vector<int16_t> words;
        std::vector<float> floats;
        // The floats are on the same scale as the 16-bit samples, not -1 to 1. All values are
        // whole numbers, so rounding and truncating give the same output and the tail of a buffer
        // needs no special case.
        for (int i = 0; i < 22; ++i)
        {
            words.push_back((int16_t)(i * 1000 - 11000));
            floats.push_back((float)(i * 100 - 1100));
        }
        struct Case
        {
            uint32_t           m_Channels;
            uint32_t           m_Bits;
            const void*        m_Bytes;
            uint32_t           m_Size;
            std::vector<float> m_Left;   // expected left samples
        };
        std::vector<float> left8_mono, left8_stereo, left16_stereo, left32_stereo, left32_mono;
        for (uint32_t i = 0; i < 21; ++i)
            left8_mono.push_back(values8[i % 3]);
        // Samples are interleaved, so the left channel is every second one.
        for (uint32_t i = 0; i < 21; i += 2)
            left8_stereo.push_back(values8[i % 3]);
        for (uint32_t i = 0; i < 22; i += 2)
        {
            left16_stereo.push_back(words[i]);
            left32_stereo.push_back(floats[i]);
        }
        left32_mono = floats;
        // 21 bytes do not divide into stereo frames, so the 8-bit stereo case passes 20 and drops
        // the eleventh expected value. 44 bytes are 11 stereo 16-bit frames; 88 bytes are 11
        // stereo or 22 mono float frames.
        const Case cases[] = {
            {1, 8, bytes8.data(), 21, left8_mono},
            {2, 8, bytes8.data(), 20, std::vector<float>(left8_stereo.begin(), left8_stereo.begin() + 10)},
            {2, 16, words.data(), 44, left16_stereo},
            {2, 32, floats.data(), 88, left32_stereo},
            {1, 32, floats.data(), 88, left32_mono},
        };
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::to_string(c.m_Bits) + " bits, " + std::to_string(c.m_Channels) + " ch");
            // Pan -1 gives the left side a gain of exactly 1, so the output can be compared with
            // the converted samples directly.
            qeSound::HSoundInstance instance = PlayRaw(c.m_Channels, c.m_Bits, c.m_Bytes, c.m_Size, -1.0f);
            std::vector<std::vector<int16_t>> out = Mix();
            ASSERT_EQ(1u, out.size());
            for (size_t f = 0; f < c.m_Left.size(); ++f)
                EXPECT_EQ((int16_t)c.m_Left[f], out[0][2 * f]) << "frame " << f;
            Remove(instance);
        }
    }

    TEST_F(MixerTest, UnsupportedStreamsAreRefused)
    {
        struct Case
        {
            uint32_t    m_Channels;
            uint32_t    m_Bits;
            uint32_t    m_Rate;
            // Speed 50 takes the last case over the limit: 4294967295 / 48000 × 50 × 1024 is about
            // 4.58 billion input frames for one buffer, more than the 4.29 billion that 32 bits
            // can count.
            float       m_Speed;
            const char* m_Line;
        };
        const Case cases[] = {
            {2, 24, 48000, 1.0f, "ERROR:SOUND: Only mono/stereo with 8/16/32 bits per sample is supported (/sounds/raw.wavc): 24 bpp 2 ch"},
            {3, 16, 48000, 1.0f, "ERROR:SOUND: Only mono/stereo with 8/16/32 bits per sample is supported (/sounds/raw.wavc): 16 bpp 3 ch"},
            // A rate no real stream has: the buffers one mix would need do not fit 32 bits.
            {2, 16, 0xFFFFFFFFu, 50.0f, "ERROR:SOUND: Decoder scratch buffer too large for '/sounds/raw.wavc'"},
        };
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        const uint8_t bytes[48] = {1, 2, 3};
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Line);
            qeSound::HSoundInstance instance = PlayRaw(c.m_Channels, c.m_Bits, bytes, sizeof(bytes), 0.0f, c.m_Rate, c.m_Speed);
            // Capturing starts after Play has succeeded, so the line must come from the mix: that
            // is where a stream is refused.
            qeTest::LogCapture log;
            std::vector<std::vector<int16_t>> out = Mix();
            EXPECT_TRUE(log.Contains(c.m_Line));
            EXPECT_FALSE(qeSound::IsPlaying(instance));
            // A refused stream ends only its own instance. The update still returns OK and queues
            // a full buffer, here of silence.
            ASSERT_EQ(1u, out.size());
            EXPECT_EQ(std::vector<int16_t>(2048, 0), out[0]);
            Remove(instance);
        }
    }

    TEST_F(MixerTest, DecoderWithNothingNowShortensTheOutputOnly)
    {
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        // Both samples of a frame hold the frame's number, so with pan -1 each output sample tells
        // which input frame it came from.
        std::vector<int16_t> ramp(2 * 4096);
        for (size_t i = 0; i < ramp.size(); ++i)
            ramp[i] = (int16_t)(i / 2);
        qeSound::HSoundInstance instance = PlayRaw(2, 16, ramp.data(), (uint32_t)(ramp.size() * 2), -1.0f);
        std::vector<std::vector<int16_t>> out = Mix();
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(1023, out[0][2 * 1023]);

        // Only the frames already decoded play; the instance waits for more.
        RawDecoder::s_Stalled = true;
        out = Mix();
        ASSERT_EQ(1u, out.size());
        int sounding = 0;
        for (uint32_t f = 0; f < 1024; ++f)
            sounding += out[0][2 * f] != 0;
        // The few frames allowed are those the instance had decoded ahead of its position for the
        // filter.
        EXPECT_LE(sounding, 8);
        EXPECT_TRUE(qeSound::IsPlaying(instance));

        // Then the stream goes on from where it was: the frames the stalled
        // update padded with are played, no input frame is skipped.
        RawDecoder::s_Stalled = false;
        out = Mix();
        ASSERT_EQ(1u, out.size());
        // A drop in the frame numbers would mean that input was played twice or that silence was
        // mixed in between.
        int decreases = 0;
        for (uint32_t f = 1; f < 1024; ++f)
            decreases += out[0][2 * f] < out[0][2 * f - 2];
        EXPECT_EQ(0, decreases);
        // Two full buffers use input frames 0 to 2047. A higher number at the end would mean that
        // the stalled update had used up input it did not play.
        EXPECT_LT(out[0][2 * 1023], 2048);
        EXPECT_TRUE(qeSound::IsPlaying(instance));
    }

    TEST_F(MixerTest, FullScaleSquareReadsUnitLevels)
    {
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        // 2048 mono frames fill exactly the two buffers mixed below. The square turns every 64
        // samples, and as its magnitude is constant, its RMS equals its peak.
        std::vector<int16_t> square(2048);
        for (size_t i = 0; i < square.size(); ++i)
            square[i] = (i / 64) % 2 ? -32767 : 32767;
        PlayRaw(1, 16, square.data(), (uint32_t)(square.size() * 2), -1.0f);
        Mix();
        Mix();   // the levels of a buffer are recorded when the next is mixed
        float left = 0.0f, right = 0.0f;
        // The window is as long as one buffer at 48000 Hz.
        const float window = 1024.0f / 48000.0f;
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::GetGroupRMS(qeHashString64("master"), window, &left, &right));
        EXPECT_NEAR(1.0f, left, 1e-5f);
        EXPECT_EQ(0.0f, right);
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::GetGroupPeak(qeHashString64("master"), window, &left, &right));
        EXPECT_NEAR(1.0f, left, 1e-5f);
    }

    TEST(SoundKernels, PolyphaseTableSpotValues)
    {
        struct Case
        {
            uint32_t m_Phase;
            float    m_Taps[8];
        };
        // Phase 0 is not a pass-through: its main tap is 0.64 with about 0.246 on either side. At
        // phase 1024, halfway between two frames, the two middle taps are nearly equal. Phase 2047
        // is phase 0 with its taps in reverse order.
        const Case cases[] = {
            {0, {-0.0038534f, -0.0613153f, 0.2456953f, 0.6400000f, 0.2459680f, -0.0613039f, -0.0038724f, 0.0f}},
            {1024, {0.0023663f, -0.0373491f, 0.0183097f, 0.5169443f, 0.5171666f, 0.0184632f, -0.0373898f, 0.0023687f}},
            {2047, {0.0f, -0.0038724f, -0.0613039f, 0.2459680f, 0.6400000f, 0.2456953f, -0.0613153f, -0.0038534f}},
        };
        // Each phase is a row of eight taps, so tap j of phase p is at p × 8 + j.
        const float* table = qeSound::GetPolyphaseTable();
        for (const Case& c : cases)
            for (uint32_t j = 0; j < 8; ++j)
                EXPECT_NEAR(c.m_Taps[j], table[c.m_Phase * 8 + j], 1e-6f) << "phase " << c.m_Phase << " tap " << j;
    }

    TEST(SoundKernels, ToInt16RoundsGroupsOfEightAndTruncatesTheTail)
    {
        // Eight frames through the vector path, four through the tail.
        const float left[12] = {0.5f, 1.5f, 2.5f, -0.5f, -1.5f, 40000.0f, -40000.0f, 3e9f, 1.5f, -1.5f, 40000.0f, -40000.0f};
        // In the group of eight, ties go to the even number: 0.5 gives 0, while 1.5 and 2.5 both
        // give 2. In the tail 1.5 gives 1. 3e9 does not even fit 32 bits, so it must be limited
        // before the conversion to an integer to come out as 32767.
        const int16_t expected[12] = {0, 2, 2, 0, -2, 32767, -32768, 32767, 1, -1, 32767, -32768};
        int16_t out[24];
        // A gain of 1 that does not change, so only rounding and clamping act on the values.
        qeSound::Ramp one = {1.0f, 0.0f};
        qeSound::DspKernels::ToInt16(left, left, 12, one, out);
        for (uint32_t i = 0; i < 12; ++i)
        {
            EXPECT_EQ(expected[i], out[2 * i]) << "frame " << i;
            EXPECT_EQ(expected[i], out[2 * i + 1]) << "frame " << i;
        }
    }

    TEST(SoundKernels, EightBitSamples)
    {
        // Sixteen bytes through the vector path, the rest through the tail.
        uint8_t in[19];
        for (uint32_t i = 0; i < 19; ++i)
            in[i] = (uint8_t[]){128, 255, 0}[i % 3];
        const float values[3] = {0.0f, 32639.0f, -32640.0f};
        float left[20], right[20];
        qeSound::DspKernels::FromUInt8(in, 19, 1, left, right);
        for (uint32_t i = 0; i < 19; ++i)
            EXPECT_EQ(values[i % 3], left[i]) << "mono " << i;
        // The count is in frames: 9 stereo frames are 18 bytes, 16 for the vector path and one
        // frame for the tail.
        qeSound::DspKernels::FromUInt8(in, 9, 2, left, right);
        for (uint32_t i = 0; i < 9; ++i)
        {
            EXPECT_EQ(values[(2 * i) % 3], left[i]) << "stereo " << i;
            EXPECT_EQ(values[(2 * i + 1) % 3], right[i]) << "stereo " << i;
        }
    }
}

namespace
{
    using namespace qeSoundTest;

    // Takes over the set-up of MixerTest, including its single free slot, and its helpers.
    class SoundUpdateTest : public MixerTest
    {
    };

    TEST_F(SoundUpdateTest, AvailableFramesSizeTheBuffers)
    {
        struct Case
        {
            uint32_t m_Available;
            int      m_Asks;      // GetAvailableFrames calls in one update
            int      m_Buffers;   // queued
            uint32_t m_Frames;    // of the buffer queued
        };
        const Case cases[] = {
            {0, 1, 0, 0},
            {2, 8, 0, 0},        // too short for a buffer: asked eight times, then left for the next update
            {600, 1, 1, 600},
            {5000, 1, 1, 1024},  // never more than the frame count
        };
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        // One instance plays through all the cases; they check the number and size of the buffers,
        // not the samples.
        PlayTone(48000, 2, 48000);
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Available);
            Device().m_AvailableFrames = c.m_Available;
            // The count grows with each call, so it is cleared to cover one update.
            Device().m_AvailableCalls = 0;
            std::vector<std::vector<int16_t>> out = Mix();
            EXPECT_EQ(c.m_Asks, Device().m_AvailableCalls);
            ASSERT_EQ((size_t)c.m_Buffers, out.size());
            // With nothing queued there is no first buffer to look at.
            if (c.m_Buffers)
            {
                EXPECT_EQ(2 * c.m_Frames, out[0].size());
            }
        }
    }

    TEST_F(SoundUpdateTest, LostDeviceIsReopenedAndMixesAtItsNewRate)
    {
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        qeSound::HSoundInstance instance = PlayTone(44100, 2, 44100);
        Mix();
        Mix();
        // The next buffer is now not the first, so the later check for buffer 0 proves that the
        // reset starts the sequence again.
        ASSERT_EQ(2u, System()->m_NextOutBuffer);

        qeTest::LogCapture log;
        Device().m_QueueResult = qeSound::RESULT_DEVICE_LOST;
        // The failure to queue is returned by Update itself, while the reset is scheduled by the
        // separate call that follows.
        Mix(qeSound::RESULT_DEVICE_LOST);
        qeSound::OnDeviceInvalidated();
        EXPECT_EQ(1, CountNewLines(log, "INFO:SOUND: Audio device invalidated, scheduling reset"));
        EXPECT_FALSE(System()->m_DeviceStarted);

        Device().m_QueueResult = qeSound::RESULT_OK;
        // The new rate is set before the next update, because that update closes the device, opens
        // it again and mixes in one go.
        Device().m_MixRate = 44100;
        std::vector<std::vector<int16_t>> out = Mix();
        EXPECT_EQ(2u, Device().m_Opens.size());
        EXPECT_EQ(1, Device().m_Closes);
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ(System()->m_OutBuffers[0], Device().m_QueuedBuffers.back());
        EXPECT_TRUE(log.Contains("WARNING:SOUND: Audio device reported mix rate 44100 after reset (previous 48000)."));

        // A 44100 Hz source now steps one input frame per output frame: the
        // fraction the 48000 Hz mixes left stays as it is.
        uint64_t fraction = instance->m_FrameFraction;
        // Taken after the first mix at the new rate, so the difference below covers exactly one
        // buffer, 1024 input frames for 1024 output frames.
        int64_t position = qeSound::GetInternalPos(instance);
        Mix();
        EXPECT_EQ(fraction, instance->m_FrameFraction);
        EXPECT_EQ(1024, qeSound::GetInternalPos(instance) - position);
        EXPECT_EQ(1024u, System()->m_FrameCount);
    }

    TEST_F(SoundUpdateTest, PausedThreadQueuesNothingUntilResumed)
    {
        m_Params.m_UseThread = 1;
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        // 60 seconds of tone, so the stream does not run out while the test waits.
        PlayTone(48000, 2, 48000 * 60);
        // The thread updates by itself, so the test polls for its first buffer. The limit of 200
        // tries makes a thread that never queues fail the test rather than hang it.
        for (int i = 0; i < 200 && QueueCalls().load() == 0; ++i)
            qeTime::Sleep(5000);
        ASSERT_GT(QueueCalls().load(), 0);

        qeSound::SetPaused(true);
        qeTime::Sleep(40000);   // any update under way has ended
        int queued = QueueCalls().load();
        qeTime::Sleep(60000);
        EXPECT_EQ(queued, QueueCalls().load());
        // Calling Update directly while paused is allowed and is not an error.
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::Update());

        qeSound::SetPaused(false);
        // Polls for the first buffer beyond the count taken during the pause, with the same limit
        // as above.
        for (int i = 0; i < 200 && QueueCalls().load() == queued; ++i)
            qeTime::Sleep(5000);
        EXPECT_GT(QueueCalls().load(), queued);
    }
}
