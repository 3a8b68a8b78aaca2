// Sound data ("wavc", "oggc", "opusc") held whole or streamed through the
// shared chunk cache, and "soundc" descriptions, through a resource factory
// over a temporary folder and a sound system without a device.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>

#include <qesdk/gamesys/physics_sound.h>
#include <qesdk/gamesys/sound_resources.h>
#include <qesdk/resource/chunk_cache.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/job_system.h>
#include <qetest/files.h>
#include <qetest/log_capture.h>
#include <qetest/protoc.h>

#include "test_silent_sound.h"
#include "test_sound_files.h"

namespace
{
    using namespace qeGameSystem;

    using qeGameSystemTest::OggFile;
    using qeGameSystemTest::OPUS_PACKET;
    using qeGameSystemTest::VORBIS_PACKET;

    // Bytes whose value tells their offset (mod 251), after an Ogg Vorbis header.
    std::string StreamedOgg(uint32_t size)
    {
        std::string bytes = OggFile(VORBIS_PACKET);
        while (bytes.size() < size)
            bytes += (char)(bytes.size() % 251);
        return bytes;
    }

    class SoundResourceTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            qeHashEnableReverseHash(true);
            qeGameSystemTest::StartSilentSoundSystem();
            qeJobSystem::ContextParams job_params = {"sound_res", 0};
            m_Jobs = qeJobSystem::NewContext(&job_params);
            qeResource::NewFactoryParams params;
            qeResource::SetDefaultFactoryParams(&params);
            params.m_Flags |= qeResource::RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT;
            params.m_JobContext = m_Jobs;
            m_Factory = qeResource::NewFactory(&params, ("file:" + m_Dir.m_Path).c_str());
            ASSERT_NE(nullptr, m_Factory);
            ASSERT_TRUE(qeGameSystemTest::AddSoundResourceTypes(m_Factory));
        }

        void TearDown() override
        {
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
            RunJobs();   // reads still under way end without a callback
            qeResource::DeleteFactory(m_Factory);
            qeJobSystem::DeleteContext(m_Jobs);
            qeGameSystemTest::StopSilentSoundSystem();
        }

        // "/music.oggc" holding `file`, streamed in chunks of `chunk` bytes
        // after a first chunk of 64.
        SoundDataResource* LoadStreamed(const std::string& file, uint32_t chunk = 64)
        {
            qeTest::WriteFile(m_Dir / "/music.oggc", file);
            qeResource::SetStreamingPreloadSize(qeResource::FindTypeByExtension(m_Factory, "oggc"), 64);
            SetSoundDataChunkSize(chunk);
            return Load("/music.oggc");
        }

        SoundDataResource* Load(const char* path)
        {
            void* resource = 0;
            EXPECT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, path, &resource));
            return (SoundDataResource*)resource;
        }

        static std::string Read(SoundDataResource* sound, uint32_t offset, uint32_t size, qeSound::Result* out_result = 0)
        {
            std::string out(size, '\0');
            uint32_t read = 0;
            qeSound::Result result = qeSound::SoundDataRead(sound->m_SoundData, offset, size, &out[0], &read);
            if (out_result)
                *out_result = result;
            out.resize(read);
            return out;
        }

        static bool ReadPending(SoundDataResource* sound) { return (sound->m_FileSize & 0x80000000u) != 0; }

        void RunJobs()
        {
            for (int i = 0; i < 4; ++i)
                qeJobSystem::Update(m_Jobs, 0);
        }

        qeTest::TempDir          m_Dir{"qe_sound_res"};
        qeJobSystem::JobContext* m_Jobs = 0;
        qeResource::HFactory     m_Factory = 0;
    };

    // The kind of sound comes from the bytes, never from the extension.
    TEST_F(SoundResourceTest, FormatComesFromTheBytes)
    {
        struct Case
        {
            const char*          m_Path;
            std::string          m_Bytes;
            qeResource::Result   m_Result;
            qeSoundCodec::Format m_Format;
        } cases[] = {
            {"/any_riff.wavc", "JUNK1234WAVE", qeResource::RESULT_OK, qeSoundCodec::FORMAT_WAV},
            {"/short.wavc", "RIFF1234WA", qeResource::RESULT_INVALID_DATA, qeSoundCodec::FORMAT_WAV},
            {"/opus.oggc", OggFile(OPUS_PACKET), qeResource::RESULT_OK, qeSoundCodec::FORMAT_OPUS},
            {"/vorbis.opusc", OggFile(VORBIS_PACKET), qeResource::RESULT_OK, qeSoundCodec::FORMAT_VORBIS},
            {"/two_segments.oggc", OggFile(VORBIS_PACKET, 2), qeResource::RESULT_INVALID_DATA, qeSoundCodec::FORMAT_WAV},
            {"/short.oggc", OggFile(VORBIS_PACKET).substr(0, 34), qeResource::RESULT_INVALID_DATA, qeSoundCodec::FORMAT_WAV},
            {"/flac.oggc", OggFile("\x7f" "FLAC"), qeResource::RESULT_INVALID_DATA, qeSoundCodec::FORMAT_WAV},
            {"/two.wavc", "Og", qeResource::RESULT_INVALID_DATA, qeSoundCodec::FORMAT_WAV},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Path);
            qeTest::WriteFile(m_Dir / c.m_Path, c.m_Bytes);
            qeTest::LogCapture log;
            void* resource = 0;
            ASSERT_EQ(c.m_Result, qeResource::Get(m_Factory, c.m_Path, &resource));
            if (c.m_Result != qeResource::RESULT_OK)
            {
                EXPECT_TRUE(log.Contains(std::string("Failed to detect sound type for: ") + c.m_Path));
                continue;
            }
            SoundDataResource* sound = (SoundDataResource*)resource;
            EXPECT_EQ(c.m_Format, sound->m_Format);
            EXPECT_EQ(c.m_Bytes, Read(sound, 0, 64));
            qeResource::Release(m_Factory, resource);
        }
    }

    // Reads copy what the cache holds and ask for one chunk ahead, one
    // request at a time; the last chunk's next is the pinned first chunk.
    TEST_F(SoundResourceTest, StreamedReadsRequestOneChunkAhead)
    {
        const std::string file = StreamedOgg(256);
        SoundDataResource* sound = LoadStreamed(file);
        ASSERT_NE(nullptr, sound);
        EXPECT_EQ(256u, sound->m_FileSize);

        // Uncached: nothing copied, partial, exactly that chunk asked for;
        // a second read before it lands asks for nothing more.
        qeSound::Result result;
        EXPECT_EQ("", Read(sound, 200, 8, &result));
        EXPECT_EQ(qeSound::RESULT_PARTIAL_DATA, result);
        EXPECT_TRUE(ReadPending(sound));
        EXPECT_EQ("", Read(sound, 80, 8));
        RunJobs();
        EXPECT_FALSE(ReadPending(sound));
        EXPECT_EQ("", Read(sound, 80, 8)) << "only the chunk at 192 was read";
        RunJobs();

        // The last chunk asks for the first next, which is pinned: no request.
        EXPECT_EQ(file.substr(192, 64), Read(sound, 192, 64));
        EXPECT_FALSE(ReadPending(sound));

        // Reads across cached chunks stop at the first missing one and ask for it.
        EXPECT_EQ(file.substr(40, 88), Read(sound, 40, 100));
        EXPECT_TRUE(ReadPending(sound));
        RunJobs();
        EXPECT_EQ(file.substr(40, 100), Read(sound, 40, 100, &result));
        EXPECT_EQ(qeSound::RESULT_PARTIAL_DATA, result);

        EXPECT_EQ("", Read(sound, 256, 4, &result));
        EXPECT_EQ(qeSound::RESULT_END_OF_STREAM, result);
        qeResource::Release(m_Factory, sound);
    }

    // A first chunk (the preload) shorter than a chunk: what follows it is
    // read from its end, whether a read runs into it or starts past it.
    TEST_F(SoundResourceTest, ShortFirstChunkIsFollowedFromItsEnd)
    {
        const std::string file = StreamedOgg(300);
        for (uint32_t offset : {60u, 200u})
        {
            SCOPED_TRACE(offset);
            SoundDataResource* sound = LoadStreamed(file, 256);
            ASSERT_NE(nullptr, sound);
            qeSound::Result result;
            EXPECT_EQ(file.substr(offset, offset < 64 ? 64 - offset : 0), Read(sound, offset, 20, &result));
            EXPECT_EQ(qeSound::RESULT_PARTIAL_DATA, result);
            EXPECT_TRUE(ReadPending(sound)) << "the bytes after the first chunk are asked for";
            RunJobs();
            EXPECT_EQ(file.substr(offset, 20), Read(sound, offset, 20));
            EXPECT_EQ(file, Read(sound, 0, 400));
            qeResource::Release(m_Factory, sound);
        }
    }

    // A streamed sound destroyed and loaded again at the same path before
    // its chunk lands: the chunk reaches the new record, never the freed one.
    TEST_F(SoundResourceTest, ChunkLandingAfterReloadReachesTheNewRecord)
    {
        const std::string file = StreamedOgg(256);
        SoundDataResource* sound = LoadStreamed(file);
        ASSERT_NE(nullptr, sound);
        EXPECT_EQ("", Read(sound, 128, 8));
        ASSERT_TRUE(ReadPending(sound));
        qeResource::Release(m_Factory, sound);

        sound = Load("/music.oggc");
        ASSERT_NE(nullptr, sound);
        EXPECT_EQ("", Read(sound, 192, 8));
        EXPECT_TRUE(ReadPending(sound));
        RunJobs();
        EXPECT_FALSE(ReadPending(sound));
        EXPECT_EQ(file.substr(128, 8), Read(sound, 128, 8));
        EXPECT_EQ(file.substr(192, 8), Read(sound, 192, 8));
        qeResource::Release(m_Factory, sound);
    }

    // New bytes given whole make a streamed sound whole; a hot reload, handed
    // only the new file's first part, streams the new file.
    TEST_F(SoundResourceTest, ReplacedStreamedSoundData)
    {
        SoundDataResource* sound = LoadStreamed(StreamedOgg(256));
        ASSERT_NE(nullptr, sound);
        EXPECT_EQ("", Read(sound, 128, 8));

        const std::string whole = StreamedOgg(300);
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::SetResource(m_Factory, qeHashString64("/music.oggc"), whole.data(), (uint32_t)whole.size()));
        EXPECT_EQ(whole, Read(sound, 0, 400));
        EXPECT_FALSE(ReadPending(sound));
        EXPECT_EQ(300u, sound->m_FileSize);
        RunJobs();
        EXPECT_EQ(whole, Read(sound, 0, 400)) << "the streamed read landing later changes nothing";

        std::string reloaded = StreamedOgg(200);
        reloaded[100] = 'x';
        qeTest::WriteFile(m_Dir / "/music.oggc", reloaded);
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/music.oggc", 0));
        EXPECT_EQ(200u, sound->m_FileSize);
        EXPECT_EQ(reloaded.substr(0, 64), Read(sound, 0, 200));
        RunJobs();
        EXPECT_EQ(reloaded.substr(0, 128), Read(sound, 0, 200));
        qeResource::Release(m_Factory, sound);
    }

    // A sound still playing streamed data when the data is replaced keeps
    // reading its own file, replaced whole or by a hot reload that streams
    // the new file; what it read goes when it does.
    TEST_F(SoundResourceTest, ReplacedStreamedSoundKeepsPlayingItsFile)
    {
        qeSoundCodec::RegisterWavDecoder();
        const std::string file = qeGameSystemTest::SquareWav(200, 1000);
        const std::string other = qeGameSystemTest::SquareWav(300, 2000);
        qeTest::WriteFile(m_Dir / "/tone.wavc", file);
        qeResource::SetStreamingPreloadSize(qeResource::FindTypeByExtension(m_Factory, "wavc"), 64);
        SetSoundDataChunkSize(64);
        SoundDataResource* sound = Load("/tone.wavc");
        ASSERT_NE(nullptr, sound);
        for (bool hot_reload : {true, false})
        {
            SCOPED_TRACE(hot_reload);
            qeSound::HSoundData played = sound->m_SoundData;
            qeSound::HSoundInstance instance = 0;
            ASSERT_EQ(qeSound::RESULT_OK, qeSound::NewSoundInstance(played, &instance));
            if (hot_reload)
            {
                ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/tone.wavc", 0));
            }
            else
            {
                ASSERT_EQ(qeResource::RESULT_OK,
                          qeResource::SetResource(m_Factory, qeHashString64("/tone.wavc"), other.data(), (uint32_t)other.size()));
                EXPECT_EQ(other, Read(sound, 0, 1000));
            }
            EXPECT_NE(played, sound->m_SoundData);

            std::string read(100, '\0');
            uint32_t count = 0;
            for (int i = 0; i < 4 && qeSound::SoundDataRead(played, 200, 100, &read[0], &count) != qeSound::RESULT_OK; ++i)
                RunJobs();
            EXPECT_EQ(file.substr(200, 100), read.substr(0, count)) << "the played data still reads its file";
            EXPECT_EQ(qeSound::RESULT_OK, qeSound::DeleteSoundInstance(instance));
        }
        RunJobs();
        qeResource::Release(m_Factory, sound);
    }

    // Chunk sizes of 0 would divide by zero on the sound thread; chunks the
    // cache cannot hold are logged, read as missing and asked for again.
    TEST_F(SoundResourceTest, ChunkAndCacheLimits)
    {
        {
            qeTest::LogCapture log;
            SetSoundDataChunkSize(0);
            EXPECT_EQ(SOUND_DEFAULT_CHUNK_SIZE, GetSoundDataChunkSize());
            EXPECT_TRUE(log.Contains("WARNING:GAMESYS: sound.stream_chunk_size must be above 0"));
        }
        SetSoundDataCacheSize(40);
        qeTest::LogCapture log;
        SoundDataResource* sound = LoadStreamed(StreamedOgg(256));
        ASSERT_NE(nullptr, sound);
        EXPECT_TRUE(log.Contains("Cannot fit sound data chunk of size 64. Update the sound.stream_cache_size to larger size"));
        for (int i = 0; i < 2; ++i)
        {
            qeSound::Result result;
            EXPECT_EQ("", Read(sound, 0, 8, &result));
            EXPECT_EQ(qeSound::RESULT_PARTIAL_DATA, result);
            EXPECT_TRUE(ReadPending(sound));
            RunJobs();
            EXPECT_FALSE(ReadPending(sound));
        }
        qeResource::Release(m_Factory, sound);
    }

    // "soundc": looping is bit 0, the loop count the low byte, where 128
    // to 254 (which instances would take as negative: without end) play 127
    // times; the group is created on load.
    TEST_F(SoundResourceTest, SoundDescriptionLoopsAndGroup)
    {
        qeTest::WriteFile(m_Dir / "/beep.wavc", "RIFF1234WAVE");
        struct Case
        {
            int32_t m_Looping;
            int32_t m_LoopCount;
            uint8_t m_Flags;
            uint8_t m_Stored;
            bool    m_Warns;
        } cases[] = {
            {3, 300, 1, 44, false}, {0, 200, 0, 127, true}, {1, 255, 1, 255, false},
            {2, -1, 0, 255, false}, {1, 127, 1, 127, false}, {1, 128, 1, 127, true},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_LoopCount);
            std::string text = "sound: \"/beep.wavc\" group: \"fx\" gain: 0.8 looping: " + std::to_string(c.m_Looping) +
                               " loopcount: " + std::to_string(c.m_LoopCount);
            qeTest::WriteFile(m_Dir / "/beep.soundc", qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "sound_ydf.proto", "sound.sound_desc", text));
            qeTest::LogCapture log;
            void* resource = 0;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/beep.soundc", &resource));
            SoundResource* sound = (SoundResource*)resource;
            EXPECT_EQ(c.m_Flags, sound->m_Flags);
            EXPECT_EQ(c.m_Stored, sound->m_LoopCount);
            EXPECT_EQ(c.m_Warns, log.Contains("WARNING:"));
            EXPECT_EQ(qeHashString64("fx"), sound->m_GroupHash);
            EXPECT_FLOAT_EQ(0.8f, sound->m_Gain);
            EXPECT_EQ(qeSoundCodec::FORMAT_WAV, sound->m_SoundData->m_Format);
            qeResource::Release(m_Factory, resource);
        }
        uint64_t groups[8];
        uint32_t count = 8;
        ASSERT_EQ(qeSound::RESULT_OK, qeSound::GetGroups(&count, groups));
        EXPECT_NE(groups + count, std::find(groups, groups + count, qeHashString64("fx")));

        qeTest::WriteFile(m_Dir / "/lost.soundc",
                          qeTest::EncodeProtoText(QE_GAMESYS_PROTO_PATH, "sound_ydf.proto", "sound.sound_desc", "sound: \"/missing.wavc\""));
        void* resource = 0;
        EXPECT_EQ(qeResource::RESULT_RESOURCE_NOT_FOUND, qeResource::Get(m_Factory, "/lost.soundc", &resource));
    }
}
