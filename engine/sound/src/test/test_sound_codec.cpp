// The decoder and device registries and the codec context.
#include "test_sound.h"

namespace
{
    using namespace qeSoundTest;

    // Decoders of formats no real decoder uses, so that the registry cases
    // do not meet each other or the tone decoder.
    struct CountingDecoder
    {
        // Counts each Open call, failed ones included. Every descriptor from MakeDesc shares it,
        // so a test that checks the number sets it to 0 first.
        static inline int s_Opens = 0;
        // The result the next Open calls return. It outlives the test that sets it, so a test that
        // makes Open fail must put RESULT_OK back before it expects a decoder.
        static inline qeSoundCodec::Result s_OpenResult = qeSoundCodec::RESULT_OK;
        static qeSoundCodec::Result Open(qeSound::HSoundData, qeSoundCodec::HDecodeStream* stream)
        {
            ++s_Opens;
            *stream = (void*)&s_Opens;
            // The stream is written even when the result is a failure, so a caller has to go by
            // the result and not by the stream.
            return s_OpenResult;
        }
        // Nothing to release: the stream is the address of a static counter, not an allocation.
        static void Close(qeSoundCodec::HDecodeStream) {}
    };

    // Returns the descriptor by value and keeps only the name pointer. The caller has to store the
    // result somewhere that outlives the test, because the registry hands back the very descriptor
    // it was given.
    qeSoundCodec::DecoderDesc MakeDesc(const char* name, int format, int32_t score)
    {
        qeSoundCodec::DecoderDesc desc;
        // Zeroed first so that the members not set below are null or 0 instead of indeterminate.
        memset(&desc, 0, sizeof(desc));
        desc.m_Name = name;
        desc.m_Format = (qeSoundCodec::Format)format;
        desc.m_Score = score;
        desc.m_Open = CountingDecoder::Open;
        desc.m_Close = CountingDecoder::Close;
        return desc;
    }

    // Each case registers two decoders for a format of its own, so the only competition is inside
    // the pair. The names "first" and "second" give the order of registration.
    TEST(SoundRegistry, BestDecoderByScoreThenLastRegistered)
    {
        struct Case
        {
            int         m_Format;
            int32_t     m_FirstScore;
            int32_t     m_SecondScore;
            const char* m_Expected;   // "first" or "second"
        };
        const Case cases[] = {
            {100, 3, 5, "second"},   // higher score registered last
            {101, 5, 3, "first"},    // higher score registered first
            {102, 4, 4, "second"},   // equal scores: the one registered last
        };
        // Static because the registry points into this array after the test has returned. Three
        // cases with two descriptors each make 6 elements.
        static qeSoundCodec::DecoderDesc descs[2 * (sizeof(cases) / sizeof(cases[0]))];
        int n = 0;
        for (const Case& c : cases)
        {
            qeSoundCodec::DecoderDesc* first = &descs[n++];
            qeSoundCodec::DecoderDesc* second = &descs[n++];
            *first = MakeDesc("first", c.m_Format, c.m_FirstScore);
            *second = MakeDesc("second", c.m_Format, c.m_SecondScore);
            qeSoundCodec::RegisterDecoder(first);
            qeSoundCodec::RegisterDecoder(second);
            qeSoundCodec::DecoderDesc* best = qeSoundCodec::FindBestDecoder((qeSoundCodec::Format)c.m_Format);
            // Stops the test here on null, as the next line reads m_Name.
            ASSERT_NE(nullptr, best) << c.m_Format;
            EXPECT_STREQ(c.m_Expected, best->m_Name) << c.m_Format;
        }
        // No descriptor here has the format 199, and the answer is null instead of a decoder for
        // another format.
        EXPECT_EQ(nullptr, qeSoundCodec::FindBestDecoder((qeSoundCodec::Format)199));
        // Three descriptors are called "second". After the loop n is 6, so the expected one is
        // descs[5], registered last for format 102.
        EXPECT_EQ(&descs[n - 1], qeSoundCodec::FindDecoderByName("second"));   // nearest the head
        // Names are compared with case.
        EXPECT_EQ(nullptr, qeSoundCodec::FindDecoderByName("Second"));
    }

    // Follows one context with two slots through a failed open, an unknown format, a full context,
    // a slot used again and deletion with a decoder still open. The steps build on each other: the
    // open count and the free slots carry over.
    TEST(SoundRegistry, CodecContextSlots)
    {
        static qeSoundCodec::DecoderDesc desc = MakeDesc("counting", 110, 0);
        qeSoundCodec::RegisterDecoder(&desc);
        const qeSoundCodec::Format format = (qeSoundCodec::Format)110;
        CountingDecoder::s_Opens = 0;
        CountingDecoder::s_OpenResult = qeSoundCodec::RESULT_OK;

        // Two slots, the same number as the elements of decoders, so filling the array fills the
        // context.
        qeSoundCodec::NewCodecContextParams params = {2};
        qeSoundCodec::HCodecContext context = qeSoundCodec::NewCodecContext(&params);
        qeSoundCodec::HDecoder decoders[2] = {0, 0};

        // A failing Open gives its own result and leaves every slot free.
        CountingDecoder::s_OpenResult = qeSoundCodec::RESULT_INVALID_FORMAT;
        qeSoundCodec::HDecoder failed = 0;
        // The sound data is null, which works because CountingDecoder::Open ignores that argument.
        EXPECT_EQ(qeSoundCodec::RESULT_INVALID_FORMAT, qeSoundCodec::NewDecoder(context, format, 0, &failed));
        EXPECT_EQ(nullptr, failed);
        EXPECT_EQ(0u, qeSoundCodec::GetDecoderCount(context));
        CountingDecoder::s_OpenResult = qeSoundCodec::RESULT_OK;

        // No decoder for this format is found, so none is opened and s_Opens stays at 1.
        EXPECT_EQ(qeSoundCodec::RESULT_UNSUPPORTED, qeSoundCodec::NewDecoder(context, qeSoundCodec::FORMAT_OPUS, 0, &failed));
        for (qeSoundCodec::HDecoder& decoder : decoders)
            ASSERT_EQ(qeSoundCodec::RESULT_OK, qeSoundCodec::NewDecoder(context, format, 0, &decoder));
        // One failed open plus two that succeeded.
        EXPECT_EQ(3, CountingDecoder::s_Opens);

        // Full: refused before any decoder is searched (even an unknown
        // format) or opened.
        EXPECT_EQ(qeSoundCodec::RESULT_OUT_OF_RESOURCES, qeSoundCodec::NewDecoder(context, format, 0, &failed));
        // With free slots the same format gave RESULT_UNSUPPORTED above; the different result
        // shows that the check for room comes first.
        EXPECT_EQ(qeSoundCodec::RESULT_OUT_OF_RESOURCES, qeSoundCodec::NewDecoder(context, qeSoundCodec::FORMAT_OPUS, 0, &failed));
        EXPECT_EQ(3, CountingDecoder::s_Opens);

        qeSoundCodec::DeleteDecoder(context, decoders[0]);
        EXPECT_EQ(1u, qeSoundCodec::GetDecoderCount(context));
        // The context was full before the delete, so this succeeds only if the slot was really
        // given back.
        ASSERT_EQ(qeSoundCodec::RESULT_OK, qeSoundCodec::NewDecoder(context, format, 0, &decoders[0]));

        // Deleting the context with decoders open reports them.
        qeTest::LogCapture log;
        // Leaves decoders[1] as the one open decoder, hence the (1) in the expected line.
        qeSoundCodec::DeleteDecoder(context, decoders[0]);
        qeSoundCodec::DeleteCodecContext(context);
        EXPECT_TRUE(log.Contains("ERROR:SOUND: Dangling decoders in codec context (1)"));
    }

    // The two result enums use the same numbers for different things, so each value goes through
    // both functions. For example -5 is the end of the stream for the codec but missing buffers
    // for the sound system, whose own end of stream is -18.
    TEST(SoundRegistry, ResultAndFormatTexts)
    {
        struct Case
        {
            int         m_Value;
            const char* m_Codec;   // qeSoundCodec::ResultToString
            const char* m_Sound;   // qeSound::ResultToString
        };
        const Case cases[] = {
            {0, "RESULT_OK", "RESULT_OK"},
            {1, "Unknown", "RESULT_PARTIAL_DATA"},
            {-1, "RESULT_OUT_OF_RESOURCES", "RESULT_OUT_OF_SOURCES"},
            {-4, "RESULT_UNSUPPORTED", "RESULT_RESOURCE_LEAK"},
            {-5, "RESULT_END_OF_STREAM", "RESULT_OUT_OF_BUFFERS"},
            {-6, "Unknown", "RESULT_INVALID_PROPERTY"},
            {-11, "Unknown", "RESULT_DEVICE_NOT_FOUND"},
            {-18, "Unknown", "RESULT_END_OF_STREAM"},
            {-19, "Unknown", "Unknown"},
            {-20, "Unknown", "Unknown"},
            {2, "Unknown", "Unknown"},
            {-1000, "RESULT_UNKNOWN_ERROR", "RESULT_UNKNOWN_ERROR"},
        };
        for (const Case& c : cases)
        {
            EXPECT_STREQ(c.m_Codec, qeSoundCodec::ResultToString((qeSoundCodec::Result)c.m_Value)) << c.m_Value;
            EXPECT_STREQ(c.m_Sound, qeSound::ResultToString((qeSound::Result)c.m_Value)) << c.m_Value;
        }
        // Every named sound result in between has its own text.
        for (int value = -18; value <= 1; ++value)
            EXPECT_STRNE("Unknown", qeSound::ResultToString((qeSound::Result)value)) << value;

        EXPECT_STREQ("FORMAT_WAV", qeSoundCodec::FormatToString(qeSoundCodec::FORMAT_WAV));
        EXPECT_STREQ("FORMAT_VORBIS", qeSoundCodec::FormatToString(qeSoundCodec::FORMAT_VORBIS));
        EXPECT_STREQ("FORMAT_OPUS", qeSoundCodec::FormatToString(qeSoundCodec::FORMAT_OPUS));
        // A value without a name gives a text, not null, so it can go straight into a log line.
        EXPECT_STREQ("Unknown", qeSoundCodec::FormatToString((qeSoundCodec::Format)3));
    }

    // The stride is the bytes per sample, times the channels only when the data is interleaved. 16
    // bits and 2 channels interleaved give 2 * 2 = 4; 32 bits and 2 separate channels also give 4.
    TEST(SoundRegistry, FrameStride)
    {
        struct Case
        {
            uint8_t  m_Bits;
            uint8_t  m_Channels;
            uint8_t  m_Interleaved;
            uint32_t m_Stride;
        };
        const Case cases[] = {
            {8, 1, 1, 1}, {16, 2, 1, 4}, {16, 1, 1, 2},
            {32, 2, 0, 4},   // one float buffer per channel: counts per buffer
            {32, 1, 1, 4}, {32, 2, 1, 8},
        };
        for (const Case& c : cases)
        {
            // Filled by position, so this line depends on the order of the fields in Info.
            qeSoundCodec::Info info = {44100, 0, c.m_Channels, c.m_Bits, c.m_Interleaved};
            EXPECT_EQ(c.m_Stride, qeSoundCodec::GetFrameStride(&info)) << (int)c.m_Bits << " " << (int)c.m_Channels;
        }
    }

    TEST(SoundRegistry, OpenDeviceByExactName)
    {
        RegisterRecordingDevice();
        // The record is shared between tests; this drops what an earlier one left in it.
        Device() = DeviceRecord();
        qeSound::OpenDeviceParams params = {4, 0};
        qeSound::DeviceType* type = 0;
        qeSound::HDevice device = 0;
        EXPECT_EQ(qeSound::RESULT_DEVICE_NOT_FOUND, qeSound::OpenDevice("Test_device", &params, &type, &device));
        // A failed open leaves the caller's type as it was.
        EXPECT_EQ(nullptr, type);
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::OpenDevice("test_device", &params, &type, &device));
        ASSERT_NE(nullptr, type);
        EXPECT_STREQ("test_device", type->m_Name);
        // The test opened the device without a sound system, so it has to close it through the
        // type it got back.
        type->m_Close(device);
    }
}
