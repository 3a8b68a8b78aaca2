// The "sound" module's component functions from a running game-object
// script, and sounds end to end: the small game of src/test/sound_game
// (compiled by the content tool) with its sound data added by the test, the
// sound component in the register and the sound system mixing onto the
// recording device.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <sound_ydf.h>

#include <qesdk/gamesys/script_helpers.h>
#include <qesdk/gamesys/script_sound.h>
#include <qesdk/gamesys/script_window.h>
#include <qesdk/gamesys/sound_component.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/job_system.h>
#include <qesdk/ylib/message.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>

#include "test_gamesys_script.h"
#include "test_silent_sound.h"
#include "test_sound.h"
#include "test_sound_files.h"

namespace
{
    using namespace qeGameSystem;
    using namespace qeGameObject;

    // A message a script posted to the probe socket.
    struct Posted
    {
        uint64_t    m_Id;
        uint64_t    m_UserData2;
        std::string m_Payload;
    };

    class SoundGameTest : public qeGameSystemTest::GameSystemScriptTest
    {
    protected:
        void SetUp() override
        {
            std::string copy = std::string("cp -r '") + QE_GAMESYS_SOUND_GAME_DIR + "/.' '" + m_Dir.m_Path + "'";
            ASSERT_EQ(0, system(copy.c_str())) << copy;
            qeTest::WriteFile(m_Dir / "/tone.wavc", qeGameSystemTest::SquareWav(4800, 16000));
            copy = std::string("cp '") + QE_SOUND_AUDIO_DIR + "/ogg_mono_48000.ogg' '" + m_Dir.m_Path + "/music.oggc'";
            ASSERT_EQ(0, system(copy.c_str())) << copy;

            ASSERT_TRUE(qeGameSystemTest::StartRecordedSoundSystem());

            qeJobSystem::ContextParams job_params = {"sound_game", 0};
            m_FactoryJobs = qeJobSystem::NewContext(&job_params);
            m_FactoryUri = "file:" + m_Dir.m_Path;
            GameSystemScriptTest::SetUp();
            ASSERT_TRUE(qeGameSystemTest::AddSoundResourceTypes(m_Factory));
            ScriptModuleContext modules;
            modules.m_LuaState = L;
            RegisterSoundScriptModule(modules);

            m_SoundContext.m_Factory = m_Factory;
            m_SoundContext.m_MaxComponentCount = DEFAULT_SOUND_MAX_COMPONENT_COUNT;
            m_SoundContext.m_MaxPlayingSounds = 8;
            ComponentType sound_type;
            memset((void*)&sound_type, 0, sizeof(sound_type));
            sound_type.m_Name = "soundc";
            sound_type.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "soundc");
            SetupSoundComponentType(&sound_type, &m_SoundContext);
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &sound_type));
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::CreateSocket("probe", &m_Probe));
        }

        void TearDown() override
        {
            GameSystemScriptTest::TearDown();
            if (m_Probe)
                qeMessage::DestroySocket(m_Probe);
            RunJobs();
            qeJobSystem::DeleteContext(m_FactoryJobs);
            qeGameSystemTest::StopSilentSoundSystem();
        }

        void RunJobs()
        {
            for (int i = 0; i < 4; ++i)
                qeJobSystem::Update(m_FactoryJobs, 0);
        }

        // Each frame: chunk reads land and the system mixes one buffer.
        void AfterFrame() override
        {
            RunJobs();
            qeSound::Result mixed = qeSound::Update();
            EXPECT_TRUE(mixed == qeSound::RESULT_OK || mixed == qeSound::RESULT_NOTHING_TO_PLAY) << mixed;
        }

        // Runs `code` as the body of a function of the caller's script
        // instance (with `self`), and frames until it has run.
        void RunInScript(const std::string& code)
        {
            ASSERT_EQ("", Run("ran = false\ntodo = function(self)\n" + code + "\nran = true\nend"));
            SendToCaller("run");
            FramesUntil("ran");
            ASSERT_EQ("", Run("assert(ran)"));
        }

        std::vector<Posted> TakeProbe()
        {
            std::vector<Posted> posted;
            qeMessage::Dispatch(
                m_Probe,
                [](qeMessage::Message* message, void* user) {
                    ((std::vector<Posted>*)user)
                        ->push_back({message->m_Id, message->m_UserData2, std::string((const char*)message->m_Data, message->m_DataSize)});
                },
                &posted);
            return posted;
        }

        // The queued output since the last call: how many frames held sound
        // and the loudest sample.
        static void TakeOutput(uint32_t* sounding, int* peak)
        {
            *sounding = 0;
            *peak = 0;
            for (const std::vector<int16_t>& buffer : qeSoundTest::Device().m_Queued)
                for (size_t i = 0; i + 1 < buffer.size(); i += 2)
                {
                    int level = abs(buffer[i]) > abs(buffer[i + 1]) ? abs(buffer[i]) : abs(buffer[i + 1]);
                    *sounding += level != 0;
                    *peak = level > *peak ? level : *peak;
                }
            qeSoundTest::Device().m_Queued.clear();
        }

        qeTest::TempDir    m_Dir{"qe_sound_game"};
        SoundContext       m_SoundContext = {};
        qeMessage::HSocket m_Probe = 0;
    };

    template <typename T>
    const T& Payload(const Posted& posted)
    {
        EXPECT_EQ(sizeof(T), posted.m_Payload.size());
        return *(const T*)posted.m_Payload.data();
    }

    // What "play" sends: the defaults, the table's fields, start times below
    // 0 as 0, start frames truncated and clamped into the unsigned range
    // (which also makes the start time 0); a new play id each call; the
    // second user-data word -1 without a function, its reference with one.
    TEST_F(SoundGameTest, PlayPostsItsRequest)
    {
        LoadAndInit("/main.collectionc");
        struct Case
        {
            const char* m_Properties;
            float       m_Delay, m_Gain, m_Pan, m_Speed, m_StartTime;
            uint32_t    m_StartFrame;
        } cases[] = {
            {"nil", 0, 1, 0, 1, 0, 0},
            {"{delay = 0.5, gain = 0.25, pan = -1, speed = 2, start_time = 1.5}", 0.5f, 0.25f, -1, 2, 1.5f, 0},
            {"{start_time = -1}", 0, 1, 0, 1, 0, 0},
            {"{start_time = 3, start_frame = 2.7}", 0, 1, 0, 1, 0, 2},
            {"{start_frame = -5}", 0, 1, 0, 1, 0, 0},
            {"{start_time = 1, start_frame = 1/0}", 0, 1, 0, 1, 0, 0xFFFFFFFFu},
            {"{start_time = 1, start_frame = 1e300}", 0, 1, 0, 1, 0, 0xFFFFFFFFu},
            {"{start_time = 1, start_frame = 0/0}", 0, 1, 0, 1, 1, 0},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Properties);
            RunInScript(std::string("ids = {sound.play('probe:/x#y', ") + c.m_Properties + "), sound.play('probe:/x#y', " +
                        c.m_Properties + ", function() end)}");
            EXPECT_EQ("", Run("assert(type(ids[1]) == 'number' and ids[1] ~= ids[2], 'two plays, two ids')"));
            std::vector<Posted> posted = TakeProbe();
            ASSERT_EQ(2u, posted.size());
            EXPECT_EQ(UINT64_MAX, posted[0].m_UserData2);
            EXPECT_NE(UINT64_MAX, posted[1].m_UserData2);
            EXPECT_NE(0u, posted[1].m_UserData2);
            for (const Posted& p : posted)
            {
                EXPECT_EQ(qeHashString64("play_sound"), p.m_Id);
                const qeSoundYDF::PlaySound& play = Payload<qeSoundYDF::PlaySound>(p);
                EXPECT_FLOAT_EQ(c.m_Delay, play.m_Delay);
                EXPECT_FLOAT_EQ(c.m_Gain, play.m_Gain);
                EXPECT_FLOAT_EQ(c.m_Pan, play.m_Pan);
                EXPECT_FLOAT_EQ(c.m_Speed, play.m_Speed);
                EXPECT_FLOAT_EQ(c.m_StartTime, play.m_StartTime);
                EXPECT_EQ(c.m_StartFrame, play.m_StartFrame);
            }
        }
    }

    // "stop" without a table or with {} stops every sound, with a play id
    // only that one (clamped like start frames); "pause" wants a boolean.
    TEST_F(SoundGameTest, StopPauseAndGainPosts)
    {
        LoadAndInit("/main.collectionc");
        struct Case
        {
            const char* m_Code;
            uint64_t    m_Id;
            uint32_t    m_Value;   // the play id, the pause flag, or the float's bits
        } cases[] = {
            {"sound.stop('probe:/x#y')", qeHashString64("stop_sound"), 0xFFFFFFFFu},
            {"sound.stop('probe:/x#y', {})", qeHashString64("stop_sound"), 0xFFFFFFFFu},
            {"sound.stop('probe:/x#y', {play_id = 12.9})", qeHashString64("stop_sound"), 12},
            {"sound.stop('probe:/x#y', {play_id = -3})", qeHashString64("stop_sound"), 0},
            {"sound.stop('probe:/x#y', {play_id = 0/0})", qeHashString64("stop_sound"), 0},
            {"sound.stop('probe:/x#y', {play_id = -1/0})", qeHashString64("stop_sound"), 0},
            {"sound.pause('probe:/x#y', false)", qeHashString64("pause_sound"), 0},
            {"sound.pause('probe:/x#y', true)", qeHashString64("pause_sound"), 1},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Code);
            RunInScript(c.m_Code);
            std::vector<Posted> posted = TakeProbe();
            ASSERT_EQ(1u, posted.size());
            EXPECT_EQ(c.m_Id, posted[0].m_Id);
            EXPECT_EQ(0u, posted[0].m_UserData2);
            if (c.m_Id == qeHashString64("stop_sound"))
                EXPECT_EQ(c.m_Value, Payload<qeSoundYDF::StopSound>(posted[0]).m_PlayId);
            else
                EXPECT_EQ(c.m_Value != 0, Payload<qeSoundYDF::PauseSound>(posted[0]).m_Pause);
        }
        RunInScript("sound.set_gain('probe:/x#y', 0.5) sound.set_pan('probe:/x#y', -0.5)");
        std::vector<Posted> posted = TakeProbe();
        ASSERT_EQ(2u, posted.size());
        EXPECT_FLOAT_EQ(0.5f, Payload<qeSoundYDF::SetGain>(posted[0]).m_Gain);
        EXPECT_FLOAT_EQ(-0.5f, Payload<qeSoundYDF::SetPan>(posted[1]).m_Pan);

        RunInScript("pause_ok, pause_error = pcall(sound.pause, 'probe:/x#y', 1)");
        EXPECT_EQ("", Run("assert(not pause_ok and pause_error:find('Argument 2 must be a boolean'), tostring(pause_error))"));
        EXPECT_TRUE(TakeProbe().empty());
    }

    // A script plays the tone through its sound component and its function
    // is called with "sound_done" and the play id; half the gain gives half
    // the level; the group's RMS is above 0 while it plays; a stopped sound
    // answers "sound_stopped".
    TEST_F(SoundGameTest, ScriptPlaysAndIsToldWhenDone)
    {
        LoadAndInit("/main.collectionc");
        int peaks[2] = {0, 0};
        const char* gains[2] = {"1", "0.5"};
        for (int i = 0; i < 2; ++i)
        {
            SCOPED_TRACE(gains[i]);
            qeSoundTest::Device().m_Queued.clear();
            RunInScript(std::string("done = nil\n"
                                    "id = sound.play('#beep', {gain = ") +
                        gains[i] +
                        "}, function(self, message_id, message)\n"
                        "  done = {id = message_id, play_id = message.play_id}\n"
                        "end)");
            FramesUntil("done");
            EXPECT_EQ("", Run("assert(done.id == hash('sound_done') and done.play_id == id, tostring(done.id))"));
            uint32_t sounding = 0;
            TakeOutput(&sounding, &peaks[i]);
            EXPECT_NEAR(4800.0, (double)sounding, 48.0);
        }
        EXPECT_GT(peaks[0], 5000);
        EXPECT_NEAR(0.5, (double)peaks[1] / peaks[0], 0.02);

        RunInScript("stopped = nil\n"
                    "id = sound.play('#music', nil, function(self, message_id, message) stopped = message_id end)");
        FramesUntil("sound.get_rms('music', 0.01) > 0");
        EXPECT_EQ("", Run("local left, right = sound.get_rms('music', 0.01)\n"
                          "assert(left > 0 and right > 0, tostring(left))"));
        RunInScript("sound.stop('#music', {play_id = id})");
        FramesUntil("stopped");
        EXPECT_EQ("", Run("assert(stopped == hash('sound_stopped'), tostring(stopped))"));
    }

    // Plays past the world's sound instances ("sound.max_sound_instances",
    // 8 here) are refused: a refused play's function is released and never
    // called, while the others are told when their sounds end.
    TEST_F(SoundGameTest, RefusedPlaysReleaseTheirFunctions)
    {
        LoadAndInit("/main.collectionc");
        RunInScript("held = setmetatable({}, {__mode = 'k'})\n"
                    "calls = {}\n"
                    "for i = 1, 9 do\n"
                    "    local token = {}\n"
                    "    held[token] = i\n"
                    "    sound.play('#beep', nil, function() calls[i] = (calls[i] or 0) + 1; return token end)\n"
                    "end");
        FramesUntil("calls[1] and calls[8]");
        EXPECT_EQ("", Run("collectgarbage() collectgarbage()\n"
                          "assert(next(held) == nil, 'a function is still held')\n"
                          "for i = 1, 8 do assert(calls[i] == 1, i) end\n"
                          "assert(calls[9] == nil)"));
    }

    // A collection that goes while its sounds play (a level behind a proxy,
    // unloaded) drops them unanswered: the functions that a script of
    // another collection gave "play" for them are released, never called.
    TEST_F(SoundGameTest, SoundsOfADeletedCollectionReleaseTheirFunctions)
    {
        LoadAndInit("/main.collectionc");
        void* level = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/level.collectionc", &level));
        HCollection level_collection = GetResourceCollection(level);
        ASSERT_TRUE(Init(level_collection));
        RunInScript("held = setmetatable({}, {__mode = 'k'})\n"
                    "calls = 0\n"
                    "for i = 1, 3 do\n"
                    "    local token = {}\n"
                    "    held[token] = i\n"
                    "    sound.play('level:/speaker#music', nil, function() calls = calls + 1; return token end)\n"
                    "end");
        // The level takes the plays and starts its sounds.
        for (int frame = 0; frame < 2; ++frame)
        {
            UpdateContext context;
            context.m_DT = 1.0f / 60.0f;
            ASSERT_TRUE(Update(level_collection, &context));
            ASSERT_TRUE(PostUpdate(level_collection));
        }
        EXPECT_EQ("", Run("collectgarbage() collectgarbage()\n"
                          "local n = 0 for _ in pairs(held) do n = n + 1 end\n"
                          "assert(n == 3, n)"));
        qeResource::Release(m_Factory, level);
        FramesUntil("collectgarbage() == 0 and next(held) == nil");
        EXPECT_EQ("", Run("collectgarbage() collectgarbage()\n"
                          "assert(next(held) == nil, 'a function is still held')\n"
                          "assert(calls == 0, calls)"));
    }

    // The sounds of a reloaded collection go with its old scripts, and so do
    // the functions those gave "play": the new scripts, under the same
    // addresses, are sent nothing to release.
    TEST_F(SoundGameTest, AReloadSendsTheNewScriptsNothingToRelease)
    {
        LoadAndInit("/main.collectionc");
        RunInScript("sound.play('#music', nil, function() end)");
        FramesUntil("sound.get_rms('music', 0.01) > 0");
        qeTest::LogCapture log;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/main.collectionc", 0));
        m_Collection = GetResourceCollection(m_Main);
        RunInScript("");
        EXPECT_FALSE(log.Contains("which the script does not hold as a callback"));
    }

    // A streamed Ogg file plays to its end through the chunk cache: its
    // first chunk loads with it, the rest arrives while it plays.
    TEST_F(SoundGameTest, StreamedMusicPlaysToItsEnd)
    {
        qeResource::SetStreamingPreloadSize(qeResource::FindTypeByExtension(m_Factory, "oggc"), 4096);
        SetSoundDataChunkSize(256);
        LoadAndInit("/main.collectionc");
        void* music = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/music.oggc", &music));
        EXPECT_GT(((SoundDataResource*)music)->m_FileSize, 4096u + 4 * 256u) << "more than the first chunk to read";
        qeResource::Release(m_Factory, music);

        qeSoundTest::Device().m_Queued.clear();
        RunInScript("done = nil\n"
                    "sound.play('#music', nil, function(self, message_id) done = message_id end)");
        FramesUntil("done");
        EXPECT_EQ("", Run("assert(done == hash('sound_done'))"));
        uint32_t sounding = 0;
        int peak = 0;
        TakeOutput(&sounding, &peak);
        EXPECT_NEAR(48000.0, (double)sounding, 480.0);
        EXPECT_GT(peak, 5000);
    }
}
