// Whole files through the real decoders, the mixer and the update onto the
// recording device, from Play to the instance stopping by itself.
#include <stdlib.h>

#include "test_decoders.h"

namespace
{
    using namespace qeSoundTest;

    class PlaybackTest : public DecoderTest<qeSoundCodec::FORMAT_WAV>
    {
    protected:
        void SetUp() override
        {
            // The tone decoder outranks the WAV decoder; step it aside so
            // the system picks the real one for WAV data.
            RegisterToneDecoder();
            m_Tone = qeSoundCodec::FindDecoderByName("TestToneDecoder");
            ASSERT_NE(nullptr, m_Tone);
            m_ToneScore = m_Tone->m_Score;
            m_Tone->m_Score = -1000;
            DecoderTest::SetUp();
            Device().m_FreeSlots = 1;
        }

        void TearDown() override
        {
            DecoderTest::TearDown();
            if (m_Tone)
                m_Tone->m_Score = m_ToneScore;
        }

        qeSoundCodec::DecoderDesc* m_Tone = 0;
        int32_t                    m_ToneScore = 0;
    };

    TEST_F(PlaybackTest, FilesPlayToTheirEndAndStop)
    {
        struct Case
        {
            const char*          m_File;
            qeSoundCodec::Format m_Format;
            uint32_t             m_OutFrames;   // the length at the device's 48000 Hz
        };
        const Case cases[] = {
            {"pcm16_stereo.wav", qeSoundCodec::FORMAT_WAV, 24000},     // 0.5 s at 44100, resampled
            {"ogg_mono_48000.ogg", qeSoundCodec::FORMAT_VORBIS, 48000}, // 1 s at the device's rate
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_File);
            std::string bytes = AudioFile(c.m_File);
            qeSound::HSoundData data = 0;
            ASSERT_EQ(qeSound::RESULT_OK, qeSound::NewSoundData(bytes.data(), (uint32_t)bytes.size(), c.m_Format, &data, 0));
            m_Data.push_back(data);
            qeSound::HSoundInstance instance = NewInstance(data);
            ASSERT_NE(nullptr, instance);
            ASSERT_EQ(qeSound::RESULT_OK, qeSound::Play(instance));

            Device().m_Queued.clear();
            int updates = 0;
            for (; qeSound::IsPlaying(instance) && updates < 1000; ++updates)
                ASSERT_EQ(qeSound::RESULT_OK, qeSound::Update());
            EXPECT_FALSE(qeSound::IsPlaying(instance));

            std::vector<int16_t> out;
            for (const std::vector<int16_t>& buffer : Device().m_Queued)
                out.insert(out.end(), buffer.begin(), buffer.end());
            int peak = 0;
            size_t last = 0;   // one past the last frame with sound
            for (size_t i = 0; i < out.size(); ++i)
            {
                peak = abs(out[i]) > peak ? abs(out[i]) : peak;
                if (out[i] != 0)
                    last = i / 2 + 1;
            }
            // Tones at 0.7-0.8 of full scale, centred (-3 dB per side).
            EXPECT_GT(peak, 10000);
            EXPECT_NEAR((double)c.m_OutFrames, (double)last, 16.0);

            // Stopped for good: the next update is silent.
            Device().m_Queued.clear();
            ASSERT_EQ(qeSound::RESULT_OK, qeSound::Update());
            for (const std::vector<int16_t>& buffer : Device().m_Queued)
                EXPECT_EQ(std::vector<int16_t>(buffer.size(), 0), buffer);
        }
    }
}
