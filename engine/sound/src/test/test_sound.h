/*
 * Gives tests a sound source and an output they control, so the sound system can be run and
 * checked sample by sample without audio files or hardware. A small header made by MakeTone
 * becomes sound data, the tone decoder turns it into samples, and the buffers the system queues
 * end up copied in the DeviceRecord. The counters and the record are shared by the whole process;
 * SetUp renews the record and the decoder's open count, but not the queue count. A test adjusts
 * Device() and m_Params, or loads settings, after SetUp and before Start, because start-up reads
 * them.
 */
#pragma once
// Test-only plug-ins of the sound system and the fixture the tests share:
// a decoder that plays a generated tone of any rate, channel count and length
// ("TestToneDecoder"), and an output device that records what it is handed
// ("test_device").
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>

#include <string>
#include <vector>

#include <qesdk/sound/sound.h>
#include <qesdk/sound/sound_codec.h>
#include <qesdk/sound/sound_device.h>
#include <qesdk/ylib/configfile.h>
#include <qesdk/ylib/hash.h>
#include <qetest/log_capture.h>
#include "sound/sound_private.h"

namespace qeSoundTest
{
    // The encoded form the tone decoder reads: this header and nothing else.
    struct ToneHeader
    {
        char     m_Magic[4];   // "TONE"
        uint32_t m_Rate;
        uint32_t m_Channels;
        uint32_t m_Frames;
    };

    // One open tone. m_Position stays between 0 and m_Header.m_Frames, since Advance never moves
    // it past the end.
    struct ToneStream
    {
        ToneHeader m_Header;
        uint64_t   m_Position;   // frames
    };

    static const int16_t TONE_AMPLITUDE = 1000;

    // The header has four 4-byte fields and no padding, so the result is 16 bytes whatever the
    // length of the tone; the samples exist only once decoded.
    inline std::vector<uint8_t> MakeTone(uint32_t rate, uint32_t channels, uint32_t frames)
    {
        ToneHeader header = {{'T', 'O', 'N', 'E'}, rate, channels, frames};
        std::vector<uint8_t> bytes(sizeof(header));
        memcpy(bytes.data(), &header, sizeof(header));
        return bytes;
    }

    // Callbacks for a DecoderDesc. The stream handle is a ToneStream pointer, allocated by Open
    // and deleted by Close.
    struct ToneDecoder
    {
        // Counts failed opens too, as it rises before the data is checked. SetUp sets it back to
        // 0.
        static inline int s_OpenCalls = 0;

        static qeSoundCodec::Result Open(qeSound::HSoundData data, qeSoundCodec::HDecodeStream* out)
        {
            ++s_OpenCalls;
            ToneHeader header;
            uint32_t read = 0;
            qeSound::Result r = qeSound::SoundDataRead(data, 0, sizeof(header), &header, &read);
            // Data shorter than the header is caught by the read count. The channel check also
            // keeps Stride at 2 or 4, so Advance never divides by zero.
            if (r != qeSound::RESULT_OK || read != sizeof(header) || memcmp(header.m_Magic, "TONE", 4) != 0 ||
                header.m_Channels < 1 || header.m_Channels > 2)
                return qeSoundCodec::RESULT_INVALID_FORMAT;
            ToneStream* stream = new ToneStream();
            stream->m_Header = header;
            *out = stream;
            return qeSoundCodec::RESULT_OK;
        }
        static void Close(qeSoundCodec::HDecodeStream s) { delete (ToneStream*)s; }
        // Bytes per frame of 16-bit samples: 2 for mono, 4 for stereo.
        static uint32_t Stride(ToneStream* s) { return 2 * s->m_Header.m_Channels; }
        // Shared by Decode and Skip. A null `out` moves the position and reports the bytes without
        // writing samples, so both count the same way.
        static qeSoundCodec::Result Advance(ToneStream* s, char* out, uint32_t bytes, uint32_t* done)
        {
            uint64_t left = s->m_Header.m_Frames - s->m_Position;
            // The end is reported only by a call that finds nothing left. A short last read still
            // returns RESULT_OK, and the call after it gets 0 bytes and RESULT_END_OF_STREAM.
            if (left == 0)
            {
                *done = 0;
                return qeSoundCodec::RESULT_END_OF_STREAM;
            }
            // Whole frames only, limited to what is left. For stereo, 4096 bytes ask for 1024
            // frames; with 100 frames left the call gives 100 frames and sets *done to 400.
            uint32_t frames = (uint32_t)(bytes / Stride(s) < left ? bytes / Stride(s) : left);
            for (uint32_t f = 0; out && f < frames; ++f)
            {
                // A square wave of 100 frames per period.
                int16_t v = ((s->m_Position + f) / 50) % 2 ? -TONE_AMPLITUDE : TONE_AMPLITUDE;
                // Every channel gets the same value. In stereo, frame 3 of channel 1 goes to byte
                // (3 * 2 + 1) * 2 = 14. The copy goes through memcpy because `out` is a plain byte
                // pointer with no promised alignment.
                for (uint32_t c = 0; c < s->m_Header.m_Channels; ++c)
                    memcpy(out + (f * s->m_Header.m_Channels + c) * 2, &v, 2);
            }
            s->m_Position += frames;
            *done = frames * Stride(s);
            return qeSoundCodec::RESULT_OK;
        }
        static qeSoundCodec::Result Decode(qeSoundCodec::HDecodeStream s, char* buffers[], uint32_t bytes, uint32_t* decoded)
        {
            return Advance((ToneStream*)s, buffers[0], bytes, decoded);
        }
        static qeSoundCodec::Result Skip(qeSoundCodec::HDecodeStream s, uint32_t bytes, uint32_t* skipped)
        {
            return Advance((ToneStream*)s, 0, bytes, skipped);
        }
        static qeSoundCodec::Result Reset(qeSoundCodec::HDecodeStream s)
        {
            ((ToneStream*)s)->m_Position = 0;
            return qeSoundCodec::RESULT_OK;
        }
        static void GetInfo(qeSoundCodec::HDecodeStream s, qeSoundCodec::Info* info)
        {
            ToneStream* stream = (ToneStream*)s;
            info->m_Rate = stream->m_Header.m_Rate;
            // The decoded size in bytes, not the 16 bytes of encoded data: 44100 stereo frames
            // give 176400.
            info->m_Size = stream->m_Header.m_Frames * Stride(stream);
            info->m_Channels = (uint8_t)stream->m_Header.m_Channels;
            info->m_BitsPerSample = 16;
            info->m_IsInterleaved = 1;
        }
        static int64_t GetInternalPos(qeSoundCodec::HDecodeStream s) { return (int64_t)((ToneStream*)s)->m_Position; }
    };

    // Registered once per process, before every other WAV decoder.
    inline void RegisterToneDecoder()
    {
        // Static, because registration is given its address and the descriptor must outlive this
        // call.
        static qeSoundCodec::DecoderDesc desc = {"TestToneDecoder", qeSoundCodec::FORMAT_WAV, 1000,
            ToneDecoder::Open, ToneDecoder::Close, ToneDecoder::Decode, ToneDecoder::Reset, ToneDecoder::Skip,
            ToneDecoder::GetInfo, ToneDecoder::GetInternalPos, 0};
        static bool registered = false;
        // SetUp comes through here for every test, so the flag keeps the same descriptor from
        // being registered twice.
        if (!registered)
            qeSoundCodec::RegisterDecoder(&desc);
        registered = true;
    }

    // What the recording device is told and what it answers.
    struct DeviceRecord
    {
        // Answers, set by a test before start-up.
        qeSound::Result          m_OpenResult = qeSound::RESULT_OK;
        uint32_t                 m_MixRate = 48000;
        uint32_t                 m_FrameCount = 0;
        // What FreeBufferSlots answers. Queue does not lower it, nor m_AvailableFrames, so both
        // answers stay the same until a test changes them.
        uint32_t                 m_FreeSlots = 0;
        uint32_t                 m_AvailableFrames = 0xFFFFFFFF;   // room in frames; the default takes whole buffers
        qeSound::Result          m_QueueResult = qeSound::RESULT_OK;
        // What it was handed.
        std::vector<qeSound::OpenDeviceParams> m_Opens;
        int                      m_Closes = 0;
        int                      m_Starts = 0;
        int                      m_Stops = 0;
        int                      m_FreeSlotCalls = 0;
        int                      m_AvailableCalls = 0;
        std::vector<std::vector<int16_t>> m_Queued;   // each buffer's interleaved 16-bit frames
        // The addresses handed over, in step with m_Queued, so a test can tell which output buffer
        // was used each time.
        std::vector<const void*> m_QueuedBuffers;
        bool                     m_Open = false;
    };

    // Queue calls, counted where the sound thread and a test both look.
    inline std::atomic<int>& QueueCalls()
    {
        // Not reset by SetUp, so a test compares it with a reading taken earlier.
        static std::atomic<int> calls(0);
        return calls;
    }

    // The static in an inline function is one object for all source files that include this
    // header, so tests and callbacks see the same record.
    inline DeviceRecord& Device()
    {
        static DeviceRecord record;
        return record;
    }

    // Device callbacks that work on Device() whatever handle they are given, so only one device at
    // a time can be told apart.
    struct RecordingDevice
    {
        static qeSound::Result Open(const qeSound::OpenDeviceParams* params, qeSound::HDevice* device)
        {
            // Recorded before the result is looked at, so refused opens show up in m_Opens too. On
            // refusal *device is left untouched.
            Device().m_Opens.push_back(*params);
            if (Device().m_OpenResult != qeSound::RESULT_OK)
                return Device().m_OpenResult;
            Device().m_Open = true;
            *device = &Device();
            return qeSound::RESULT_OK;
        }
        static void Close(qeSound::HDevice) { ++Device().m_Closes; Device().m_Open = false; }
        static qeSound::Result Queue(qeSound::HDevice, const void* buffer, uint32_t frames)
        {
            // Raised before the samples are stored, so a higher count does not yet mean that
            // m_Queued holds the new buffer.
            ++QueueCalls();
            const int16_t* samples = (const int16_t*)buffer;
            // Copies the samples, so later writes to the caller's buffer do not change the record.
            // Two 16-bit values per frame are assumed: 768 frames make 1536 values.
            Device().m_Queued.emplace_back(samples, samples + 2 * frames);
            Device().m_QueuedBuffers.push_back(buffer);
            // A failure set by the test is returned only after recording, so rejected buffers are
            // in m_Queued as well.
            return Device().m_QueueResult;
        }
        static uint32_t AvailableFrames(qeSound::HDevice) { ++Device().m_AvailableCalls; return Device().m_AvailableFrames; }
        static uint32_t FreeBufferSlots(qeSound::HDevice) { ++Device().m_FreeSlotCalls; return Device().m_FreeSlots; }
        static void DeviceInfo(qeSound::HDevice, qeSound::DeviceInfo* info)
        {
            info->m_MixRate = Device().m_MixRate;
            info->m_FrameCount = Device().m_FrameCount;
        }
        static void Start(qeSound::HDevice) { ++Device().m_Starts; }
        static void Stop(qeSound::HDevice) { ++Device().m_Stops; }
    };

    // Same one-time scheme as RegisterToneDecoder: a static descriptor and a flag.
    inline void RegisterRecordingDevice()
    {
        static qeSound::DeviceType type = {"test_device", RecordingDevice::Open, RecordingDevice::Close,
            RecordingDevice::Queue, RecordingDevice::FreeBufferSlots, RecordingDevice::AvailableFrames, RecordingDevice::DeviceInfo,
            RecordingDevice::Start, RecordingDevice::Stop, 0};
        static bool registered = false;
        if (!registered)
            qeSound::RegisterDevice(&type);
        registered = true;
    }

    // Lines holding `text` among those printed since the capture's last Take.
    inline int CountNewLines(qeTest::LogCapture& log, const char* text)
    {
        // Counts matching lines, not matches: a line holding the text twice adds one. Take uses up
        // the captured lines, so one call cannot be followed by a second that looks for another
        // text in the same output.
        int lines = 0;
        for (const std::string& line : log.Take())
            lines += line.find(text) != std::string::npos;
        return lines;
    }

    // Compares exactly, without tolerance, so expected values must be written as the very floats
    // the code produces.
    inline void ExpectRamp(const qeSound::RampedValue& value, float previous, float current, float target)
    {
        EXPECT_EQ(previous, value.m_Previous);
        EXPECT_EQ(current, value.m_Current);
        EXPECT_EQ(target, value.m_Target);
    }

    // Starts the system on the recording device (without the thread unless a
    // test asks) and always shuts it down.
    class SoundTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            qeHashEnableReverseHash(true);
            RegisterToneDecoder();
            RegisterRecordingDevice();
            // Drops the answers and recordings of the previous test. It must come before Start,
            // which opens the device.
            Device() = DeviceRecord();
            ToneDecoder::s_OpenCalls = 0;
            // Fills in the defaults first; the two lines after it override them and would be lost
            // in the other order.
            qeSound::InitSoundParams(&m_Params);
            m_Params.m_OutputDevice = "test_device";
            m_Params.m_UseThread = 0;
        }

        // Instances go first because each holds a reference on its sound data, then the data, and
        // only then the system both belong to. The configuration outlives the system that was
        // started with it.
        void TearDown() override
        {
            for (qeSound::HSoundInstance instance : m_Instances)
                qeSound::DeleteSoundInstance(instance);
            for (qeSound::HSoundData data : m_Data)
                qeSound::DeleteSoundData(data);
            qeSound::FinalizeSoundSystem();
            if (m_Config)
                qeConfigFile::Delete(m_Config);
        }

        // Not called by SetUp, so a test can first change its settings. m_Config is null unless
        // LoadSettings ran.
        qeSound::Result Start()
        {
            return qeSound::InitializeSoundSystem(m_Config, &m_Params);
        }

        // Settings from INI text.
        void LoadSettings(const char* text)
        {
            ASSERT_EQ(qeConfigFile::RESULT_OK, qeConfigFile::LoadFromBuffer(text, (uint32_t)strlen(text), 0, 0, &m_Config));
        }

        // Sound data kept until TearDown.
        qeSound::HSoundData NewTone(const char* name, uint32_t rate = 44100, uint32_t channels = 2, uint32_t frames = 44100)
        {
            // The default arguments make one second of stereo: 44100 frames at 44100 per second.
            std::vector<uint8_t> tone = MakeTone(rate, channels, frames);
            qeSound::HSoundData data = 0;
            EXPECT_EQ(qeSound::RESULT_OK, qeSound::NewSoundData(tone.data(), (uint32_t)tone.size(),
                                                                qeSoundCodec::FORMAT_WAV, &data, qeHashString64(name)));
            if (data)
                m_Data.push_back(data);
            return data;
        }

        // A failure is reported but does not stop the test; the caller then gets 0, which is not
        // kept for TearDown.
        qeSound::HSoundInstance NewInstance(qeSound::HSoundData data)
        {
            qeSound::HSoundInstance instance = 0;
            EXPECT_EQ(qeSound::RESULT_OK, qeSound::NewSoundInstance(data, &instance));
            if (instance)
                m_Instances.push_back(instance);
            return instance;
        }

        // Forgets an instance the test deleted itself.
        void Forget(qeSound::HSoundInstance instance)
        {
            // Only takes the handle off the list and deletes nothing. Without it TearDown would
            // delete the instance a second time.
            for (size_t i = 0; i < m_Instances.size(); ++i)
            {
                if (m_Instances[i] == instance)
                    m_Instances.erase(m_Instances.begin() + (long)i);
            }
        }

        // The same for sound data the test has deleted itself.
        void ForgetData(qeSound::HSoundData data)
        {
            for (size_t i = 0; i < m_Data.size(); ++i)
            {
                if (m_Data[i] == data)
                    m_Data.erase(m_Data.begin() + (long)i);
            }
        }

        // Null until Start has succeeded, so tests look at the internal state only after that.
        static qeSound::SoundSystem* System() { return qeSound::GetSoundSystem(); }

        qeSound::InitializeParams             m_Params;
        qeConfigFile::HConfig                 m_Config = 0;
        std::vector<qeSound::HSoundInstance>  m_Instances;
        std::vector<qeSound::HSoundData>      m_Data;
    };
}
