// The WAV decoder: header parsing, PCM and IMA ADPCM decoding, and
// agreement with sox's decodings of the files the build makes.
#include "test_decoders.h"

namespace
{
    using namespace qeSoundTest;

    // RIFF numbers are little-endian, so the low byte goes first: 0x0102 becomes 02 01. Building
    // them byte by byte keeps the test data independent of the host.
    std::string U16(uint32_t v) { return std::string{(char)(v & 0xff), (char)((v >> 8) & 0xff)}; }
    std::string U32(uint32_t v) { return U16(v & 0xffff) + U16(v >> 16); }

    // The claimed size may differ from the real body, for headers that lie about their length.
    // UINT32_MAX stands for "use the real size" and so cannot itself be claimed.
    std::string Chunk(const char* id, const std::string& body, uint32_t claimed = UINT32_MAX)
    {
        std::string out = std::string(id, 4) + U32(claimed == UINT32_MAX ? (uint32_t)body.size() : claimed) + body;
        // RIFF chunks start at even offsets. The pad byte is not counted in the size: a body of
        // "abc" is written with size 3 but takes 4 bytes.
        if (body.size() & 1)
            out += '\0';
        return out;
    }

    std::string Fmt(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t block_align, uint32_t bits)
    {
        // The fields add up to the 16 bytes of a basic format chunk, 24 with its id and size.
        return Chunk("fmt ", U16(tag) + U16(channels) + U32(rate) + U32(rate * block_align) + U16(block_align) + U16(bits));
    }

    std::string Riff(const std::string& chunks, const char* form = "WAVE")
    {
        // The RIFF size also covers the four characters of the form, hence the 4 added to the
        // chunks.
        return "RIFF" + U32((uint32_t)chunks.size() + 4) + form + chunks;
    }

    // A deterministic byte pattern for encoded data.
    std::string Pattern(uint32_t size, uint32_t seed = 1)
    {
        std::string out(size, '\0');
        for (uint32_t i = 0; i < size; ++i)
        {
            // A simple multiplicative generator. Unsigned arithmetic wraps in a defined way, so a
            // seed gives the same bytes on every run.
            seed = seed * 1103515245u + 12345u;
            out[i] = (char)(seed >> 16);
        }
        return out;
    }

    // An IMA ADPCM block: per channel header (predictor, step index), then nibbles.
    std::string ImaBlock(uint32_t channels, uint32_t align, int step_index, uint32_t seed)
    {
        std::string block;
        // The predictors are 100 for the first channel and 200 for the second, so swapped channels
        // would show. The braces build a two-character string and so keep the zero byte.
        for (uint32_t c = 0; c < channels; ++c)
            block += U16((uint16_t)(int16_t)(100 * (c + 1))) + std::string{(char)step_index, 0};
        // The alignment must be at least 4 bytes per channel, or this unsigned size wraps. Exactly
        // 4 gives a block of headers only.
        return block + Pattern(align - 4 * channels, seed);
    }

    class WavDecoderTest : public DecoderTest<qeSoundCodec::FORMAT_WAV>
    {
    protected:

        // Everything, in requests of `step` bytes.
        std::string DecodeAll(OpenDecoder& decoder, uint32_t step)
        {
            std::string out;
            std::vector<char> buffer(step);
            // The bound ends the loop if the decoder never finishes. The end has to come as the
            // end-of-stream result together with 0 bytes, never along with the last data.
            for (int guard = 0; guard < 1000000; ++guard)
            {
                uint32_t decoded = 0;
                qeSoundCodec::Result r = decoder.Decode(buffer.data(), step, &decoded);
                out.append(buffer.data(), decoded);
                if (r != qeSoundCodec::RESULT_OK || decoded == 0)
                {
                    EXPECT_EQ(qeSoundCodec::RESULT_END_OF_STREAM, r);
                    EXPECT_EQ(0u, decoded);
                    break;
                }
            }
            return out;
        }
    };

    TEST_F(WavDecoderTest, OpenTable)
    {
        struct Case
        {
            const char*          m_Name;
            std::string          m_Bytes;
            qeSoundCodec::Result m_Result;
            const char*          m_Line;   // a line the log must hold, or null
        };
        // The plain valid format most rows build on: mono, 8000 Hz, 16 bit, so 2 bytes a frame.
        const std::string pcm = Fmt(1, 1, 8000, 2, 16);
        // The first row passes its length explicitly because the text contains zero bytes. In the
        // "Format (1) or data (0)" lines the numbers tell which chunks were found: a data chunk
        // ahead of its format does not count as found, while chunks with unknown tags are stepped
        // over.
        const Case cases[] = {
            {"11 bytes", std::string("RIFF\0\0\0\0WAV", 11), qeSoundCodec::RESULT_INVALID_FORMAT,
             "WARNING:SOUND: Available data size too small for riff header"},
            {"empty", std::string(), qeSoundCodec::RESULT_INVALID_FORMAT, "ERROR:SOUND: Failed to read riff header: -18"},
            {"not WAVE", Riff(pcm + Chunk("data", "ab"), "AVI "), qeSoundCodec::RESULT_INVALID_FORMAT,
             "WARNING:SOUND: Wav: Unknown header: chunk: 46464952 RIFF  format: 20495641"},
            {"odd LIST before data", Riff(pcm + Chunk("LIST", "abc") + Chunk("data", "abcd")), qeSoundCodec::RESULT_OK, 0},
            {"unknown tags skipped", Riff(Chunk("junk", "") + pcm + Chunk("fact", "1234") + Chunk("data", "ab")),
             qeSoundCodec::RESULT_OK, 0},
            {"data before fmt", Riff(Chunk("data", "abcd") + pcm), qeSoundCodec::RESULT_INVALID_FORMAT,
             "WARNING:SOUND: Format (1) or data (0)  not found"},
            {"no chunks", Riff(""), qeSoundCodec::RESULT_INVALID_FORMAT, "WARNING:SOUND: Format (0) or data (0)  not found"},
            {"float", Riff(Fmt(3, 1, 8000, 4, 32) + Chunk("data", "abcd")), qeSoundCodec::RESULT_INVALID_FORMAT,
             "ERROR:SOUND: Only wav-files with 8 or 16 bit PCM or IMA ADPCM format (format=0x01 or 0x11) supported, "
             "got format=03 and bitdepth=32"},
            {"extensible", Riff(Fmt(0xFFFE, 2, 8000, 4, 16) + Chunk("data", "abcd")), qeSoundCodec::RESULT_INVALID_FORMAT,
             "got format=fffe and bitdepth=16"},
            {"IMA of 8 bits", Riff(Fmt(0x11, 1, 8000, 256, 8) + Chunk("data", "ab")), qeSoundCodec::RESULT_INVALID_FORMAT,
             "got format=11 and bitdepth=8"},
            {"IMA of 3 channels", Riff(Fmt(0x11, 3, 8000, 256, 4) + Chunk("data", "ab")), qeSoundCodec::RESULT_INVALID_FORMAT,
             "got format=11 and bitdepth=4"},
            {"IMA of 0 channels", Riff(Fmt(0x11, 0, 8000, 256, 4) + Chunk("data", "ab")), qeSoundCodec::RESULT_INVALID_FORMAT,
             "got format=11 and bitdepth=4"},
            {"fmt of 14 bytes", Riff(Chunk("fmt ", Pattern(14)) + Chunk("data", "ab")), qeSoundCodec::RESULT_INVALID_FORMAT,
             "ERROR:SOUND: WAV \"fmt \" chunk holds 14 of its 16 bytes"},
            {"fmt cut by the end", Riff(pcm).substr(0, 12 + 8 + 10), qeSoundCodec::RESULT_INVALID_FORMAT,
             "ERROR:SOUND: WAV \"fmt \" chunk holds 10 of its 16 bytes"},
            {"IMA block align 0", Riff(Fmt(0x11, 1, 8000, 0, 4) + Chunk("data", "ab")), qeSoundCodec::RESULT_INVALID_FORMAT,
             "ERROR:SOUND: WAV IMA ADPCM block align 0 is below the block header of 1 channels"},
            {"IMA block align below header", Riff(Fmt(0x11, 2, 8000, 7, 4) + Chunk("data", "ab")),
             qeSoundCodec::RESULT_INVALID_FORMAT, "block align 7 is below the block header of 2 channels"},
            // A chunk size that would wrap a 32-bit walk back to the start.
            {"chunk size near 4 GiB", Riff(pcm + Chunk("LIST", "", 0xFFFFFFE0u)), qeSoundCodec::RESULT_INVALID_FORMAT,
             "Format (1) or data (0)  not found"},
            {"later fmt replaces", Riff(Fmt(0x11, 1, 8000, 256, 4) + pcm + Chunk("data", "ab")), qeSoundCodec::RESULT_OK, 0},
        };
        for (const Case& c : cases)
        {
            qeTest::LogCapture log;
            OpenDecoder decoder("WavDecoder", Data(c.m_Bytes));
            EXPECT_EQ(c.m_Result, decoder.m_OpenResult) << c.m_Name;
            if (c.m_Line)
            {
                // Several rows give only part of a line, just enough to tell which check refused
                // the file.
                EXPECT_TRUE(log.Contains(c.m_Line)) << c.m_Name;
            }
        }
    }

    TEST_F(WavDecoderTest, PcmInfoEndAndRest)
    {
        // The one-byte LIST chunk makes the walk step over a pad byte, and the chunk after the
        // data must not be decoded as sound. The 12 data bytes are 3 frames of 4 bytes.
        OpenDecoder decoder("WavDecoder", Data(Riff(Fmt(1, 2, 22050, 4, 16) + Chunk("LIST", "x") +
                                                    Chunk("data", "0123456789ab") + Chunk("tail", "zzzz"))));
        ASSERT_EQ(qeSoundCodec::RESULT_OK, decoder.m_OpenResult);
        qeSoundCodec::Info info = decoder.Info();
        EXPECT_EQ(22050u, info.m_Rate);
        EXPECT_EQ(12u, info.m_Size);
        EXPECT_EQ(2u, info.m_Channels);
        EXPECT_EQ(16u, info.m_BitsPerSample);
        EXPECT_EQ(1u, info.m_IsInterleaved);

        char out[64] = {};
        uint32_t decoded = 0;
        EXPECT_EQ(qeSoundCodec::RESULT_OK, decoder.Decode(out, 4, &decoded));
        EXPECT_EQ(4u, decoded);
        // The position counts frames, so 4 decoded bytes of 16-bit stereo are frame 1.
        EXPECT_EQ(1, decoder.m_Desc->m_GetInternalPos(decoder.m_Stream));
        EXPECT_EQ(qeSoundCodec::RESULT_OK, decoder.Decode(out, 64, &decoded));   // past the rest: the rest only
        EXPECT_EQ(8u, decoded);
        EXPECT_EQ("456789ab", std::string(out, 8));
        EXPECT_EQ(qeSoundCodec::RESULT_END_OF_STREAM, decoder.Decode(out, 64, &decoded));
        EXPECT_EQ(0u, decoded);
        uint32_t skipped = 1;
        // Skip follows the same rules as Decode at the end: the end-of-stream result and a count
        // of 0, overwriting the 1 set before.
        EXPECT_EQ(qeSoundCodec::RESULT_END_OF_STREAM, decoder.m_Desc->m_Skip(decoder.m_Stream, 4, &skipped));
        EXPECT_EQ(0u, skipped);

        EXPECT_EQ(qeSoundCodec::RESULT_OK, decoder.m_Desc->m_Reset(decoder.m_Stream));
        // After the Reset, skipping 8 bytes and decoding the rest must give the last 4, so both
        // share one read position.
        EXPECT_EQ(qeSoundCodec::RESULT_OK, decoder.m_Desc->m_Skip(decoder.m_Stream, 8, &skipped));
        EXPECT_EQ(8u, skipped);
        EXPECT_EQ(qeSoundCodec::RESULT_OK, decoder.Decode(out, 64, &decoded));
        EXPECT_EQ("89ab", std::string(out, decoded));
    }

    TEST_F(WavDecoderTest, PcmDataClaimedPastTheEnd)
    {
        // The data chunk claims 1000 bytes but holds 6. The file ends after 50 bytes: 12 of RIFF
        // header, 24 of format chunk, 8 of data header and the 6 samples. Decoding has to stop at
        // the real end.
        OpenDecoder decoder("WavDecoder", Data(Riff(Fmt(1, 1, 8000, 1, 8) + Chunk("data", "abcdef", 1000)).substr(0, 12 + 24 + 8 + 6)));
        ASSERT_EQ(qeSoundCodec::RESULT_OK, decoder.m_OpenResult);
        EXPECT_EQ("abcdef", DecodeAll(decoder, 16));
    }

    TEST_F(WavDecoderTest, InternalPosOfPcmBelowOneByteFrames)
    {
        // Channels times bits divided by 8 comes to 0 bytes a frame in each row, for example 1 * 4
        // / 8. The position cannot be found by dividing by that, so 0 is expected even after 4
        // bytes were skipped.
        const uint32_t layouts[][2] = {{1, 4}, {0, 16}, {1, 0}};   // channels, bits
        for (const auto& l : layouts)
        {
            OpenDecoder decoder("WavDecoder", Data(Riff(Fmt(1, l[0], 8000, 1, l[1]) + Chunk("data", "abcdef"))));
            ASSERT_EQ(qeSoundCodec::RESULT_OK, decoder.m_OpenResult);
            uint32_t skipped = 0;
            EXPECT_EQ(qeSoundCodec::RESULT_OK, decoder.m_Desc->m_Skip(decoder.m_Stream, 4, &skipped));
            EXPECT_EQ(0, decoder.m_Desc->m_GetInternalPos(decoder.m_Stream)) << l[0] << " " << l[1];
        }
    }

    TEST_F(WavDecoderTest, ImaAdpcmBlocksRequestsAndLeftovers)
    {
        struct Case
        {
            uint32_t m_Channels;
            uint32_t m_Align;
            uint32_t m_FirstFrames;   // a request that ends inside a decode group
        };
        const Case cases[] = {{1, 256, 3}, {2, 512, 5}};
        for (const Case& c : cases)
        {
            // Decoded ADPCM is 16 bit, so a frame is 2 bytes per channel.
            const uint32_t frame = 2 * c.m_Channels;
            // The two blocks differ in step index and pattern, so a decoder that carried the first
            // block's state over, or read the same block twice, would give other samples.
            std::string data = ImaBlock(c.m_Channels, c.m_Align, 10, 7) + ImaBlock(c.m_Channels, c.m_Align, 40, 9);
            std::string wav = Riff(Fmt(0x11, c.m_Channels, 22050, c.m_Align, 4) + Chunk("data", data));

            OpenDecoder whole("WavDecoder", Data(wav));
            ASSERT_EQ(qeSoundCodec::RESULT_OK, whole.m_OpenResult);
            EXPECT_EQ(16u, whole.Info().m_BitsPerSample);
            std::string reference = DecodeAll(whole, 4096);
            // A mono block of 256 bytes has 252 after its header, at 2 frames a byte. A stereo
            // block of 512 has 504 after its headers, at 1 frame a byte. Both make 504, and the
            // header's predictor is not delivered as a frame of its own.
            EXPECT_EQ(2u * 504 * frame, reference.size()) << c.m_Channels;   // 504 frames a block

            OpenDecoder split("WavDecoder", Data(wav));
            std::vector<char> out(64 * frame);
            uint32_t decoded = 0;
            // One mono byte decodes to 2 frames and one stereo group of 8 bytes to 8 frames. So 3
            // and 5 frames both stop partway through a unit, and the decoder has to keep the rest
            // for the next call.
            EXPECT_EQ(qeSoundCodec::RESULT_OK, split.Decode(out.data(), c.m_FirstFrames * frame, &decoded));
            EXPECT_EQ(c.m_FirstFrames * frame, decoded);
            EXPECT_EQ(reference.substr(0, decoded), std::string(out.data(), decoded));
            // The next request starts with the leftovers of the group.
            uint32_t next = 0;
            EXPECT_EQ(qeSoundCodec::RESULT_OK, split.Decode(out.data(), 1 * frame, &next));
            EXPECT_EQ(frame, next);
            EXPECT_EQ(reference.substr(decoded, frame), std::string(out.data(), frame));
            std::string rest = DecodeAll(split, 7 * frame);
            EXPECT_EQ(reference.substr(decoded + frame), rest) << c.m_Channels;

            // Reset reproduces the bytes, also in odd request sizes.
            EXPECT_EQ(qeSoundCodec::RESULT_OK, split.m_Desc->m_Reset(split.m_Stream));
            // The Reset also has to discard leftovers and the predictor state, otherwise the first
            // samples would differ from the reference.
            EXPECT_EQ(reference, DecodeAll(split, 3 * frame)) << c.m_Channels;
        }
    }

    TEST_F(WavDecoderTest, ImaAdpcmHeaderStepIndexIsClamped)
    {
        const std::string nibbles = Pattern(252, 3);
        // Builds a single mono block of 4 header bytes and 252 of data, where only the step index
        // varies. Equal output then means that the index was treated as equal.
        auto decode = [&](int step_index) {
            std::string block = U16(500) + std::string{(char)step_index, 0} + nibbles;
            OpenDecoder decoder("WavDecoder", Data(Riff(Fmt(0x11, 1, 8000, 256, 4) + Chunk("data", block))));
            EXPECT_EQ(qeSoundCodec::RESULT_OK, decoder.m_OpenResult);
            return DecodeAll(decoder, 1000);
        };
        // The IMA step table has indexes 0 to 88, so 120 must act as 88. The byte written for -5
        // must be taken as a negative number and act as 0, not as 251, which would be clamped to
        // the other end.
        EXPECT_EQ(decode(88), decode(120));
        EXPECT_EQ(decode(0), decode(-5));
        // Guards against a pass by two empty results: a full block is 504 frames of 2 bytes.
        EXPECT_EQ(504u * 2, decode(120).size());
    }

    TEST_F(WavDecoderTest, ImaAdpcmTruncatedAndUnevenBlocks)
    {
        // A last block cut short still yields its whole bytes; a stereo block
        // whose size is not whole 8-byte groups drops its tail.
        struct Case
        {
            uint32_t m_Channels;
            uint32_t m_Align;
            uint32_t m_DataBytes;
            uint32_t m_Frames;
        };
        // In the first row the second block keeps 96 bytes after its header, 192 frames. In the
        // second row 92 are left after the headers, which is 11 whole groups, 88 frames. Blocks of
        // 20 bytes have 12 after the headers, so one group of 8 counts and 4 bytes are dropped,
        // which gives 8 frames a block.
        const Case cases[] = {
            {1, 256, 256 + 100, 504 + 2 * 96},
            {2, 512, 512 + 100, 504 + 88},
            {2, 20, 40, 2 * 8},
            {1, 4, 12, 0},   // headers only
            {1, 256, 2, 0},  // not even a header
        };
        for (const Case& c : cases)
        {
            // Three full blocks are built and then cut to the row's byte count. The third is
            // needed for the row of header-only blocks, whose 12 bytes are 3 blocks of 4.
            std::string data = ImaBlock(c.m_Channels, c.m_Align, 20, 5) + ImaBlock(c.m_Channels, c.m_Align, 20, 6);
            data += ImaBlock(c.m_Channels, c.m_Align, 20, 8);
            OpenDecoder decoder("WavDecoder", Data(Riff(Fmt(0x11, c.m_Channels, 8000, c.m_Align, 4) +
                                                        Chunk("data", data.substr(0, c.m_DataBytes)))));
            ASSERT_EQ(qeSoundCodec::RESULT_OK, decoder.m_OpenResult);
            EXPECT_EQ(c.m_Frames * 2 * c.m_Channels, DecodeAll(decoder, 64).size()) << c.m_Channels << " " << c.m_Align;
        }
    }

    TEST_F(WavDecoderTest, MatchesSox)
    {
        const char* names[] = {"pcm8_mono", "pcm8_stereo", "pcm16_mono", "pcm16_stereo", "ima_mono", "ima_stereo"};
        for (const char* name : names)
        {
            const bool ima = strncmp(name, "ima", 3) == 0;
            OpenDecoder decoder("WavDecoder", Data(AudioFile(std::string(name) + ".wav")));
            ASSERT_EQ(qeSoundCodec::RESULT_OK, decoder.m_OpenResult) << name;
            qeSoundCodec::Info info = decoder.Info();
            // The decoder reports 16 bits for ADPCM too, so this is the size of a decoded frame
            // for each of the files.
            const uint32_t frame = info.m_Channels * info.m_BitsPerSample / 8;
            std::string expected = AudioFile(std::string(name) + ".raw");
            if (ima)
            {
                // sox delivers each block's header predictor as a first frame.
                const uint32_t block_frames = info.m_Channels == 1 ? 505 : 505;
                // Rebuilds the reference without the extra frames: from each run of 505 frames the
                // first is dropped and 504 are kept. A shorter last run is simply cut at the end
                // of the string.
                std::string kept;
                for (size_t at = 0; at < expected.size(); at += block_frames * frame)
                    kept += expected.substr(at + frame, (block_frames - 1) * frame);
                expected = kept;
            }
            std::string decoded = DecodeAll(decoder, 1000 * frame);
            EXPECT_EQ(expected.size(), decoded.size()) << name;
            EXPECT_TRUE(expected == decoded) << name;

            // Skip lands where a decode of the same bytes does.
            const uint32_t skip_frames = ima ? 1000 : 1234;
            EXPECT_EQ(qeSoundCodec::RESULT_OK, decoder.m_Desc->m_Reset(decoder.m_Stream));
            uint32_t skipped = 0;
            EXPECT_EQ(qeSoundCodec::RESULT_OK, decoder.m_Desc->m_Skip(decoder.m_Stream, skip_frames * frame, &skipped));
            EXPECT_EQ(skip_frames * frame, skipped) << name;
            EXPECT_EQ(skip_frames, decoder.m_Desc->m_GetInternalPos(decoder.m_Stream)) << name;
            std::vector<char> out(100 * frame);
            uint32_t got = 0;
            EXPECT_EQ(qeSoundCodec::RESULT_OK, decoder.Decode(out.data(), (uint32_t)out.size(), &got));
            // Compares only the bytes that were delivered, at the offset the skip should have
            // reached.
            EXPECT_TRUE(expected.substr(skip_frames * frame, got) == std::string(out.data(), got)) << name;
        }
    }
}
