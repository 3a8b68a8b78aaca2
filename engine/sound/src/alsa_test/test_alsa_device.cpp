// The ALSA device without a sound card: each test points ALSA at a private
// configuration, either a default PCM that writes the raw stream to a file
// over a null PCM, or none at all.
#include <alsa/asoundlib.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <qesdk/sound/sound_alsa.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/time.h>

#include "test_sound.h"

namespace
{
    using namespace qeSoundTest;

    // Reads in binary so the bytes arrive unchanged; a file that cannot be opened gives an empty
    // string rather than an error.
    std::string ReadFile(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Each test calls UseConfiguration before Start, because the device resolves the PCM name
    // "default" from whatever configuration ALSA loads at that moment.
    class AlsaTest : public SoundTest
    {
    protected:
        void SetUp() override
        {
            SoundTest::SetUp();
            qeSound::RegisterAlsaDevice();
            m_Params.m_OutputDevice = "default";
            // A writable array, not a pointer to a literal, because mkdtemp replaces the X
            // characters in place.
            char dir[] = "/tmp/qe_alsa_XXXXXX";
            ASSERT_TRUE(mkdtemp(dir));
            m_Dir = dir;
        }

        void TearDown() override
        {
            SoundTest::TearDown();
            snd_config_update_free_global();
            unsetenv("ALSA_CONFIG_PATH");
            unlink((m_Dir + "/alsa.conf").c_str());
            unlink((m_Dir + "/out.raw").c_str());
            // Removes only an empty directory, so every file a test leaves in it has to be
            // unlinked first.
            rmdir(m_Dir.c_str());
        }

        // ALSA reads this file instead of the system's configuration.
        void UseConfiguration(const std::string& text)
        {
            std::string path = m_Dir + "/alsa.conf";
            // The temporary stream closes at the end of the statement, so the text is on disk
            // before ALSA looks for it.
            std::ofstream(path) << text;
            setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
            // Frees ALSA's cached global tree, so the next open parses the file just written.
            snd_config_update_free_global();
        }

        std::string m_Dir;
    };

    TEST_F(AlsaTest, ToneThroughTheThreadLandsInTheFile)
    {
        UseConfiguration("pcm.!default {\n  type file\n  slave { pcm { type null } }\n  file \"" + m_Dir +
                         "/out.raw\"\n  format \"raw\"\n}\n");
        LoadSettings("[sound]\nsample_frame_count = 240\n");
        m_Params.m_UseThread = 1;
        ASSERT_EQ(qeSound::RESULT_OK, Start());
        EXPECT_EQ(48000u, qeSound::GetMixRate());
        EXPECT_EQ(240u, System()->m_FrameCount);

        // 4800 frames at 48000 per second are 100 ms of sound, or 20 mixed buffers of 240 frames.
        const uint32_t frames = 4800;
        qeSound::HSoundInstance instance = NewInstance(NewTone("/sounds/alsa.wavc", 48000, 2, frames));
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::Play(instance));
        // The loop is bounded so that a stalled sound thread fails the check below instead of
        // hanging the test.
        for (int i = 0; i < 500 && qeSound::IsPlaying(instance); ++i)
            qeTime::Sleep(10000);
        EXPECT_FALSE(qeSound::IsPlaying(instance));
        // Shutdown joins the thread and closes the PCM, which flushes the file.
        for (qeSound::HSoundInstance each : m_Instances)
            qeSound::DeleteSoundInstance(each);
        m_Instances.clear();
        for (qeSound::HSoundData data : m_Data)
            qeSound::DeleteSoundData(data);
        m_Data.clear();
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::FinalizeSoundSystem());

        std::string raw = ReadFile(m_Dir + "/out.raw");
        // A frame is two 16-bit samples, so at least 19200 bytes are needed before the loop may
        // index them; silence after the tone may make the file longer.
        ASSERT_GE(raw.size(), frames * 4);
        const int16_t* samples = (const int16_t*)raw.data();
        int wrong = 0;
        for (uint32_t f = 0; f < frames; ++f)
        {
            // The sign flips every 50 frames: f = 49 gives 0 and 707, f = 50 gives 1 and -707, f =
            // 100 gives 2 and 707 again.
            int16_t expected = (f / 50) % 2 ? -707 : 707;   // the tone at the centre pan
            wrong += samples[2 * f] != expected || samples[2 * f + 1] != expected;
        }
        EXPECT_EQ(0, wrong);
    }

    TEST_F(AlsaTest, WithoutADefaultPcmTheSystemRunsSilent)
    {
        // Only "other" is defined, so looking up "default" has to fail inside ALSA.
        UseConfiguration("pcm.other {\n  type null\n}\n");
        qeTest::LogCapture log;
        qeLog::Severity minimum = qeLog::GetMinimumSeverity();
        qeLog::SetMinimumSeverity(qeLog::SEVERITY_DEBUG);
        // ALSA's own complaints go to the log, not to standard error.
        std::string err_path = m_Dir + "/stderr.txt";
        fflush(stderr);
        // Redirection happens at the descriptor, so text is caught whichever stdio or library call
        // writes it; the duplicate keeps the real standard error for restoring.
        int saved = dup(2);
        FILE* capture = fopen(err_path.c_str(), "w");
        ASSERT_TRUE(capture);
        dup2(fileno(capture), 2);
        qeSound::Result result = Start();
        qeLog::SetMinimumSeverity(minimum);
        // Flushed while descriptor 2 still points at the capture file, otherwise buffered text
        // would escape to the real standard error.
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        fclose(capture);
        std::string err = ReadFile(err_path);
        // TearDown does not know this file, and its rmdir would fail with the file still there.
        unlink(err_path.c_str());

        EXPECT_EQ(qeSound::RESULT_INIT_ERROR, result);
        EXPECT_TRUE(log.Contains("ERROR:SOUND: Failed to open device 'default' through ALSA: "));
        EXPECT_TRUE(log.Contains("ERROR:SOUND: Failed to open device 'default'"));
        EXPECT_TRUE(log.Contains("Unknown PCM default"));   // ALSA's line, at DEBUG
        EXPECT_EQ(std::string::npos, err.find("ALSA lib")) << err;

        // The system exists even after a failed start, so instances can still be made and Update
        // has to succeed without a device.
        qeSound::HSoundInstance instance = NewInstance(NewTone("/sounds/silent.wavc"));
        qeSound::Play(instance);
        EXPECT_EQ(qeSound::RESULT_OK, qeSound::Update());
    }
}
