#pragma once
// Helpers of the decoder tests: a decoder opened straight from its
// descriptor on in-memory or streamed sound data, and the audio files the
// build makes under QE_TEST_BINARY_DIR/audio.
#include <stdlib.h>

#include <string>
#include <vector>

#include <qetest/files.h>
#include "test_sound.h"

namespace qeSoundTest
{
    inline std::string AudioFile(const std::string& name)
    {
        const char* dir = getenv("QE_TEST_BINARY_DIR");
        std::string data = qeTest::ReadFile(std::string(dir ? dir : ".") + "/audio/" + name);
        EXPECT_FALSE(data.empty()) << name;
        return data;
    }

    // One open stream of a named decoder, closed at scope exit.
    struct OpenDecoder
    {
        const qeSoundCodec::DecoderDesc* m_Desc = 0;
        qeSoundCodec::HDecodeStream      m_Stream = 0;
        qeSoundCodec::Result             m_OpenResult = qeSoundCodec::RESULT_UNKNOWN_ERROR;

        OpenDecoder(const char* name, qeSound::HSoundData data)
        {
            m_Desc = qeSoundCodec::FindDecoderByName(name);
            EXPECT_NE(nullptr, m_Desc) << name;
            if (m_Desc)
                m_OpenResult = m_Desc->m_Open(data, &m_Stream);
        }
        ~OpenDecoder()
        {
            if (m_OpenResult == qeSoundCodec::RESULT_OK)
                m_Desc->m_Close(m_Stream);
        }
        qeSoundCodec::Result Decode(void* out, uint32_t bytes, uint32_t* decoded)
        {
            char* buffers[1] = {(char*)out};
            *decoded = 0;
            return m_Desc->m_Decode(m_Stream, buffers, bytes, decoded);
        }
        qeSoundCodec::Info Info()
        {
            qeSoundCodec::Info info = {};
            m_Desc->m_GetInfo(m_Stream, &info);
            return info;
        }
    };

    // The system on the recording device with both decoders registered;
    // Data() makes sound data of the fixture's format, kept until TearDown.
    template <qeSoundCodec::Format FORMAT>
    class DecoderTest : public SoundTest
    {
    protected:
        void SetUp() override
        {
            SoundTest::SetUp();
            qeSoundCodec::RegisterWavDecoder();
            qeSoundCodec::RegisterStbVorbisDecoder();
            ASSERT_EQ(qeSound::RESULT_OK, Start());
        }

        qeSound::HSoundData Data(const std::string& bytes)
        {
            qeSound::HSoundData data = 0;
            EXPECT_EQ(qeSound::RESULT_OK, qeSound::NewSoundData(bytes.data(), (uint32_t)bytes.size(), FORMAT, &data, 0));
            if (data)
                m_Data.push_back(data);
            return data;
        }
    };
}
