// The Ogg Vorbis decoder: agreement with oggdec on tones the build makes,
// open failures, the end of the data, Reset, Skip and streamed data.
#include <math.h>

#include "test_decoders.h"

namespace
{
    using namespace qeSoundTest;

    // Sound data served from a string whose second part arrives only when
    // the test says so.
    struct StreamedSource
    {
        std::string m_Bytes;
        uint32_t    m_Available;   // bytes loaded so far

        static qeSound::Result Read(void* context, uint32_t offset, uint32_t size, void* out, uint32_t* out_read)
        {
            // The read function gets the source back through the context pointer that was handed
            // over with it when the sound data was created.
            StreamedSource* source = (StreamedSource*)context;
            *out_read = 0;
            // The true end is tested before the loaded part. Once everything has arrived both
            // limits are equal, and in the other order a read at the end would report "no data
            // yet" forever instead of the end of the stream.
            if (offset >= source->m_Bytes.size())
                return qeSound::RESULT_END_OF_STREAM;
            if (offset >= source->m_Available)
                return qeSound::RESULT_NO_DATA;
            // Cuts the read to what has been loaded: with 3000 bytes available, a request for 1024
            // at offset 2500 copies 500 and reports partial data. The checks above guarantee that
            // the subtraction does not go below zero.
            uint32_t n = source->m_Available - offset < size ? source->m_Available - offset : size;
            memcpy(out, source->m_Bytes.data() + offset, n);
            *out_read = n;
            return n < size ? qeSound::RESULT_PARTIAL_DATA : qeSound::RESULT_OK;
        }
    };

    class VorbisDecoderTest : public DecoderTest<qeSoundCodec::FORMAT_VORBIS>
    {
    protected:

        // Up to `frames` frames, interleaved, from one Decode (or Skip when
        // out is null) with one buffer per channel.
        static qeSoundCodec::Result Decode(OpenDecoder& decoder, uint32_t frames, std::vector<float>* out, uint32_t* got)
        {
            const uint32_t channels = decoder.Info().m_Channels;
            // The one extra float gives each plane a valid address even for a request of 0 frames.
            std::vector<std::vector<float>> planes(channels, std::vector<float>(frames + 1));
            std::vector<char*> buffers;
            for (auto& plane : planes)
                buffers.push_back((char*)plane.data());
            uint32_t bytes = 0;
            // Sizes are in bytes per channel, not in total, because the output is planar floats:
            // 1000 frames are 4000 bytes whether the file is mono or stereo.
            qeSoundCodec::Result r = out ? decoder.m_Desc->m_Decode(decoder.m_Stream, buffers.data(), frames * 4, &bytes)
                                         : decoder.m_Desc->m_Skip(decoder.m_Stream, frames * 4, &bytes);
            *got = bytes / 4;
            // Weaves the planes into frame order, so that the results compare directly with
            // interleaved references. When skipping there is nothing to collect.
            for (uint32_t f = 0; out && f < *got; ++f)
                for (uint32_t c = 0; c < channels; ++c)
                    out->push_back(planes[c][f]);
            return r;
        }

        static std::vector<float> DecodeAll(OpenDecoder& decoder, uint32_t step)
        {
            std::vector<float> out;
            // The bound ends the loop even if the decoder never reports an end. A success without
            // frames also stops it, but then fails the check below, because a fully loaded file
            // has to finish with the end-of-stream result.
            for (int guard = 0; guard < 100000; ++guard)
            {
                uint32_t got = 0;
                qeSoundCodec::Result r = Decode(decoder, step, &out, &got);
                if (r != qeSoundCodec::RESULT_OK || got == 0)
                {
                    EXPECT_EQ(qeSoundCodec::RESULT_END_OF_STREAM, r);
                    break;
                }
            }
            return out;
        }
    };

    TEST_F(VorbisDecoderTest, MatchesOggdec)
    {
        struct Case
        {
            const char* m_Name;
            uint32_t    m_Rate;
            uint32_t    m_Channels;
        };
        const Case cases[] = {{"ogg_mono_44100", 44100, 1}, {"ogg_stereo_44100", 44100, 2},
                              {"ogg_mono_48000", 48000, 1}, {"ogg_stereo_48000", 48000, 2}};
        for (const Case& c : cases)
        {
            OpenDecoder decoder("VorbisDecoderStb", Data(AudioFile(std::string(c.m_Name) + ".ogg")));
            ASSERT_EQ(qeSoundCodec::RESULT_OK, decoder.m_OpenResult) << c.m_Name;
            qeSoundCodec::Info info = decoder.Info();
            EXPECT_EQ(c.m_Rate, info.m_Rate);
            EXPECT_EQ(c.m_Channels, info.m_Channels);
            EXPECT_EQ(32u, info.m_BitsPerSample);
            // The decoder reports no data size, so the length is only known by decoding to the
            // end.
            EXPECT_EQ(0u, info.m_Size);
            EXPECT_EQ(0u, info.m_IsInterleaved);
            // The position is -1 until something has been decoded, and again after a Reset.
            EXPECT_EQ(-1, decoder.m_Desc->m_GetInternalPos(decoder.m_Stream));

            std::string raw = AudioFile(std::string(c.m_Name) + ".raw");
            std::vector<float> samples = DecodeAll(decoder, 1000);
            // The reference holds 16-bit samples of all channels in turn, so half its byte count
            // is the number of samples, and dividing by the channels gives the position in frames.
            ASSERT_EQ(raw.size() / 2, samples.size()) << c.m_Name;
            EXPECT_EQ((int64_t)(samples.size() / c.m_Channels), decoder.m_Desc->m_GetInternalPos(decoder.m_Stream));
            size_t off = 0;
            float worst = 0;
            for (size_t i = 0; i < samples.size(); ++i)
            {
                int16_t reference;
                // Copied because the string's bytes cannot portably be read through an int16_t
                // pointer.
                memcpy(&reference, raw.data() + 2 * i, 2);
                // The decoder's floats run over the 16-bit range but with a full scale of 32767
                // instead of 32768, so the reference is scaled down to match: -32768 becomes
                // -32767.
                float diff = fabsf(samples[i] - reference * (32767.0f / 32768.0f));
                if (diff > worst)
                {
                    worst = diff;
                    off = i;
                }
            }
            // One step of a 16-bit sample is allowed, which covers the rounding in the reference.
            EXPECT_LE(worst, 1.0f) << c.m_Name << " at sample " << off;
        }
    }

    TEST_F(VorbisDecoderTest, OpenFailures)
    {
        const std::string ogg = AudioFile("ogg_stereo_44100.ogg");
        std::string corrupt = ogg;
        // Ogg pages carry a checksum over their contents, so changing a single byte is enough to
        // have the whole page rejected.
        corrupt[40] ^= 0x55;   // inside the first page: its checksum fails
        struct Case
        {
            const char* m_Name;
            std::string m_Bytes;
            const char* m_Line;
        };
        // The log line tells the two kinds of failure apart, since the result is the same: too few
        // bytes asks for more data, while bytes that are no valid Ogg are called invalid.
        const Case cases[] = {
            {"shorter than the headers", ogg.substr(0, 200), "WARNING:SOUND: Vorbis needs more data to be initialized than expected!"},
            {"nothing", std::string(), "WARNING:SOUND: Vorbis needs more data to be initialized than expected!"},
            {"not Ogg", AudioFile("pcm16_stereo.wav"), "WARNING:SOUND: Vorbis data seems to be invalid!"},
            {"corrupt first page", corrupt, "WARNING:SOUND: Vorbis data seems to be invalid!"},
        };
        for (const Case& c : cases)
        {
            qeTest::LogCapture log;
            OpenDecoder decoder("VorbisDecoderStb", Data(c.m_Bytes));
            EXPECT_EQ(qeSoundCodec::RESULT_INVALID_FORMAT, decoder.m_OpenResult) << c.m_Name;
            EXPECT_TRUE(log.Contains(c.m_Line)) << c.m_Name;
        }
    }

    TEST_F(VorbisDecoderTest, EndShortCountAndTinyRequests)
    {
        OpenDecoder decoder("VorbisDecoderStb", Data(AudioFile("ogg_mono_44100.ogg")));
        ASSERT_EQ(qeSoundCodec::RESULT_OK, decoder.m_OpenResult);
        char* buffers[1] = {0};
        float one[1];
        buffers[0] = (char*)one;
        uint32_t bytes = 7;
        // Three bytes are less than one float. This must succeed with 0 bytes and must not be
        // taken for the end; the count starts at 7 to show that it is written.
        EXPECT_EQ(qeSoundCodec::RESULT_OK, decoder.m_Desc->m_Decode(decoder.m_Stream, buffers, 3, &bytes));
        EXPECT_EQ(0u, bytes);

        uint32_t got = 0;
        // A null output makes this a Skip. The file has 44100 frames, so 100 remain for the next
        // call, which returns them as a success despite asking for 10000. Only the call after that
        // reports the end.
        EXPECT_EQ(qeSoundCodec::RESULT_OK, Decode(decoder, 44000, 0, &got));
        EXPECT_EQ(44000u, got);
        std::vector<float> tail;
        EXPECT_EQ(qeSoundCodec::RESULT_OK, Decode(decoder, 10000, &tail, &got));   // ran out after some frames
        EXPECT_EQ(100u, got);
        EXPECT_EQ(qeSoundCodec::RESULT_END_OF_STREAM, Decode(decoder, 10000, &tail, &got));
        EXPECT_EQ(0u, got);
    }

    TEST_F(VorbisDecoderTest, ResetAndSkipRepeatTheSamples)
    {
        OpenDecoder decoder("VorbisDecoderStb", Data(AudioFile("ogg_stereo_48000.ogg")));
        ASSERT_EQ(qeSoundCodec::RESULT_OK, decoder.m_OpenResult);
        // The first pass uses odd requests of 777 frames and the second 4096, so equal samples
        // also show that the request size does not affect the output.
        std::vector<float> first = DecodeAll(decoder, 777);
        EXPECT_EQ(qeSoundCodec::RESULT_OK, decoder.m_Desc->m_Reset(decoder.m_Stream));
        EXPECT_EQ(-1, decoder.m_Desc->m_GetInternalPos(decoder.m_Stream));
        EXPECT_TRUE(first == DecodeAll(decoder, 4096));

        for (uint32_t skip : {1u, 1023u, 20000u})
        {
            EXPECT_EQ(qeSoundCodec::RESULT_OK, decoder.m_Desc->m_Reset(decoder.m_Stream));
            uint32_t got = 0;
            EXPECT_EQ(qeSoundCodec::RESULT_OK, Decode(decoder, skip, 0, &got));
            EXPECT_EQ(skip, got);
            EXPECT_EQ((int64_t)skip, decoder.m_Desc->m_GetInternalPos(decoder.m_Stream));
            std::vector<float> after;
            EXPECT_EQ(qeSoundCodec::RESULT_OK, Decode(decoder, 500, &after, &got));
            // The samples are stereo and interleaved, so frame n starts at index 2n. After
            // skipping 1023 frames the 500 decoded ones must equal samples 2046 up to 3046.
            EXPECT_TRUE(std::vector<float>(first.begin() + 2 * skip, first.begin() + 2 * (skip + 500)) == after) << skip;
        }
    }

    TEST_F(VorbisDecoderTest, StreamedPieceArrivesLater)
    {
        const std::string ogg = AudioFile("ogg_stereo_44100.ogg");
        OpenDecoder whole("VorbisDecoderStb", Data(ogg));
        ASSERT_EQ(qeSoundCodec::RESULT_OK, whole.m_OpenResult);
        std::vector<float> reference = DecodeAll(whole, 1024);

        // The last 2000 bytes are held back until the test raises the limit.
        StreamedSource source = {ogg, (uint32_t)ogg.size() - 2000};   // the headers and a few pages
        qeSound::HSoundData data = 0;
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::NewStreamingSoundData(StreamedSource::Read, &source,
                                                                     qeSoundCodec::FORMAT_VORBIS, &data, 0));
        m_Data.push_back(data);
        OpenDecoder decoder("VorbisDecoderStb", data);
        ASSERT_EQ(qeSoundCodec::RESULT_OK, decoder.m_OpenResult);
        std::vector<float> samples;
        uint32_t got = 1;
        // Running out of loaded data is a success with 0 frames, not the end of the stream. That
        // ends this loop and tells the caller to try again later.
        for (int guard = 0; guard < 1000 && got > 0; ++guard)
            EXPECT_EQ(qeSoundCodec::RESULT_OK, Decode(decoder, 1024, &samples, &got));
        EXPECT_LT(samples.size(), reference.size());
        EXPECT_EQ(qeSoundCodec::RESULT_OK, Decode(decoder, 1024, &samples, &got));   // still nothing loaded
        EXPECT_EQ(0u, got);

        source.m_Available = (uint32_t)ogg.size();
        // The decoder carries on from where it ran dry. Joined to the earlier samples, the rest
        // must equal the uninterrupted decode, so nothing is lost or repeated at the gap.
        std::vector<float> rest = DecodeAll(decoder, 1024);
        samples.insert(samples.end(), rest.begin(), rest.end());
        EXPECT_TRUE(reference == samples);
    }
}
