/*
 * Tests reading byte ranges of a loaded resource through StreamResourceChunk, from a folder and
 * from an archive. A request only queues work: its callback or its error line turns up while the
 * test pumps the job context, so each test issues requests, pumps, and then checks. OnChunk
 * records what it gets in g_Streamed, which SetUp empties, and the checks compare that with
 * m_Content, the bytes the resource was made from. The resource must stay loaded until its
 * callbacks have run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qesdk/resource/streamer.h>
#include <qesdk/ylib/job_system.h>
#include <qesdk/ylib/time.h>

#include "test_factory_helpers.h"

namespace
{
    using namespace qeResource;
    using qeFactoryTest::ArchiveFile;

    struct Streamed
    {
        HFactory             m_Factory;
        void*                m_UserData;
        Result               m_Result;
        uint32_t             m_Offset;
        // A copy made inside the callback, so the checks can read it later without relying on the
        // streamer's buffer.
        std::vector<uint8_t> m_Bytes;
    };

    // Global because the tests have other uses for the callback's user data. It has no lock: the
    // pump loops read its size between Update calls, which relies on callbacks running on the
    // pumping thread.
    std::vector<Streamed> g_Streamed;

    void OnChunk(HFactory factory, void* user_data, Result result, uint32_t offset, uint32_t size, const uint8_t* data)
    {
        g_Streamed.push_back({factory, user_data, result, offset, std::vector<uint8_t>(data, data + size)});
    }

    // A factory with a job context (parameter: number of workers) over a
    // folder or an archive holding /big.tres.
    class Streamer : public qeFactoryTest::FactoryFixture, public testing::WithParamInterface<int>
    {
    protected:
        qeJobSystem::JobContext* m_Jobs = 0;
        std::vector<uint8_t>     m_Content;

        void SetUp() override
        {
            FactoryFixture::SetUp();
            g_Streamed.clear();
            // The test parameter becomes the worker count. With 0 there are no workers, so
            // progress depends on the Update calls in the pump helpers.
            qeJobSystem::ContextParams job_params = {"stream", (uint8_t)GetParam()};
            m_Jobs = qeJobSystem::NewContext(&job_params);
            // Text for the test type: no "bad" prefix, no include lines.
            m_Content = qeResourceTest::MakeContent(10000, 7, false);
            m_Content[0] = 'x';
            // Replaces bytes in place, so the length stays 10000 and the offsets in StreamRanges
            // keep their meaning. It must happen before the content is stored, since Slice takes
            // its expected bytes from here.
            for (uint8_t& b : m_Content)
                b = b == '\n' ? ' ' : b;
        }

        void TearDown() override
        {
            // The factory was given m_Jobs, so the base teardown runs before the job context is
            // deleted.
            FactoryFixture::TearDown();
            qeJobSystem::DeleteContext(m_Jobs);
        }

        // The factory goes into m_Factory instead of being returned, because ASSERT macros need a
        // function returning void.
        void MakeStreamingFactory(const std::string& uri)
        {
            NewFactoryParams params;
            SetDefaultFactoryParams(&params);
            params.m_JobContext = m_Jobs;
            m_Factory = NewFactory(&params, uri.c_str());
            ASSERT_NE(nullptr, m_Factory);
            ASSERT_EQ(RESULT_OK, qeFactoryTest::AddTestType(m_Factory));
        }

        void MakeFolderFactory()
        {
            ASSERT_TRUE(qeResourceTest::WriteFile(m_Dir / "data/big.tres", m_Content));
            MakeStreamingFactory(DataUri());
        }

        // Pumps the job system until `done` holds (bounded).
        template <typename Cond>
        void PumpUntil(Cond done)
        {
            // Running out of passes is not reported here; the caller's checks after the pump have
            // to catch it. The condition is tested again after Update so that a finished wait does
            // not sleep once more.
            for (int i = 0; i < 4000 && !done(); ++i)
            {
                qeJobSystem::Update(m_Jobs, 0);
                if (!done())
                    qeTime::Sleep(1000);
            }
            // A few more passes: nothing further may turn up.
            for (int i = 0; i < 5; ++i)
                qeJobSystem::Update(m_Jobs, 0);
        }

        // Pumps the job system until `count` callbacks have run (bounded).
        void WaitForCallbacks(size_t count)
        {
            // A count of 0 skips this loop and leaves only the five passes below, which is how a
            // test checks that nothing arrives.
            for (int i = 0; i < 4000 && g_Streamed.size() < count; ++i)
            {
                qeJobSystem::Update(m_Jobs, 0);
                if (g_Streamed.size() < count)
                    qeTime::Sleep(1000);
            }
            // A few more passes: no extra callback may turn up.
            for (int i = 0; i < 5; ++i)
                qeJobSystem::Update(m_Jobs, 0);
        }

        // The bytes a request should deliver: the range clipped to the content, and empty from the
        // end onwards.
        std::vector<uint8_t> Slice(uint32_t offset, uint32_t size) const
        {
            if (offset >= m_Content.size())
                return {};
            // Clips the size before adding it, so the sum cannot wrap. For offset 9990 and size
            // 100, min(100, 10) gives end 10000 and ten bytes; for offset 100 and size 0xFFFFFFFF,
            // it gives 9900 bytes. The check above keeps the subtraction from going below zero.
            uint32_t end = offset + std::min<uint32_t>(size, (uint32_t)m_Content.size() - offset);
            return std::vector<uint8_t>(m_Content.begin() + offset, m_Content.begin() + end);
        }

        // Streams every range of the table and checks the bytes.
        void StreamRanges()
        {
            void* resource = 0;
            ASSERT_EQ(RESULT_OK, Get(m_Factory, "/big.tres", &resource));
            struct Range
            {
                uint32_t m_Offset;
                uint32_t m_Size;
            };
            // Covers the start, the middle, a range cut off by the end, the last byte, an offset
            // exactly at the end, and a zero size. Offset 100 with size 0xFFFFFFFF would wrap to
            // 99 if added in 32 bits. Each is expected to succeed, the empty ones included.
            const Range ranges[] = {
                {0, 100}, {5000, 1000}, {9990, 100}, {9999, 1}, {10000, 10}, {0, 0xFFFFFFFF}, {100, 0xFFFFFFFF}, {20, 0},
            };
            const size_t count = sizeof(ranges) / sizeof(ranges[0]);
            // Only the addresses matter, so the values are never set. Each request gets its own
            // element as user data, which leads back to its range.
            int tags[count];
            for (size_t i = 0; i < count; ++i)
            {
                // Loaded as "/big.tres" but requested without the slash: both spellings must reach
                // the same resource.
                ASSERT_EQ(RESULT_OK, StreamResourceChunk(m_Factory, "big.tres", ranges[i].m_Offset, ranges[i].m_Size, OnChunk, &tags[i]));
            }
            WaitForCallbacks(count);
            ASSERT_EQ(count, g_Streamed.size());
            // Completions come in finishing order; match them by user data.
            for (const Streamed& s : g_Streamed)
            {
                // The distance from the start of tags is the range index, so &tags[2] gives 2, the
                // {9990, 100} range. A negative distance becomes a huge size_t and fails the check
                // below.
                size_t i = (int*)s.m_UserData - tags;
                ASSERT_LT(i, count);
                SCOPED_TRACE(std::to_string(ranges[i].m_Offset) + "+" + std::to_string(ranges[i].m_Size));
                EXPECT_EQ(m_Factory, s.m_Factory);
                EXPECT_EQ(RESULT_OK, s.m_Result);
                EXPECT_EQ(ranges[i].m_Offset, s.m_Offset);
                EXPECT_TRUE(Slice(ranges[i].m_Offset, ranges[i].m_Size) == s.m_Bytes) << s.m_Bytes.size() << " bytes";
            }
            // Released only after the callbacks are in, because a request whose resource is gone
            // gets none.
            Release(m_Factory, resource);
        }
    };

    TEST_P(Streamer, RangesFromAFolder)
    {
        MakeFolderFactory();
        StreamRanges();
    }

    // Archive ranges are the stored bytes, so streamed resources are stored plain.
    TEST_P(Streamer, RangesFromAnArchive)
    {
        ArchiveFile file = {"/big.tres", "-", std::string(m_Content.begin(), m_Content.end())};
        ASSERT_TRUE(qeFactoryTest::BuildTextArchive(m_Dir, {file}, ""));
        MakeStreamingFactory("archive:" + (m_Dir / "game.qeanifest"));
        StreamRanges();
    }

    TEST_P(Streamer, ReleasedResourceGetsNoCallback)
    {
        MakeFolderFactory();
        void* resource = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/big.tres", &resource));
        ASSERT_EQ(RESULT_OK, StreamResourceChunk(m_Factory, "/big.tres", 0, 10, OnChunk, 0));
        // The release comes before any pumping. The request was already accepted with RESULT_OK,
        // so the missing resource shows up only later, as a log line.
        Release(m_Factory, resource);
        const std::string line = "ERROR:RESOURCE: RESOURCE STREAMER: No resource found for '/big.tres'\n";
        // No callback will come, so the log line is what ends the wait.
        PumpUntil([&] { return qeFactoryTest::Count(Log(), line) == 1; });
        EXPECT_TRUE(g_Streamed.empty());
        EXPECT_EQ(1, qeFactoryTest::Count(Log(), line));

        // Never loaded at all: the same.
        ASSERT_EQ(RESULT_OK, StreamResourceChunk(m_Factory, "big.tres", 0, 10, OnChunk, 0));
        // The opening quote directly before "big.tres" keeps this from matching the earlier line,
        // which names '/big.tres'.
        PumpUntil([&] { return qeFactoryTest::Count(Log(), "No resource found for 'big.tres'") == 1; });
        EXPECT_TRUE(g_Streamed.empty());
        EXPECT_EQ(1, qeFactoryTest::Count(Log(), "No resource found for 'big.tres'"));
    }

    // A read that fails still reaches the callback (the resource is loaded),
    // and the callback is told that it failed rather than seeing an empty range.
    TEST_P(Streamer, FailedReadIsReported)
    {
        MakeFolderFactory();
        void* resource = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/big.tres", &resource));
        // Deleted after Get, so the resource is still loaded while its file can no longer be
        // opened.
        ASSERT_EQ(0, unlink((m_Dir / "data/big.tres").c_str()));
        ASSERT_EQ(RESULT_OK, StreamResourceChunk(m_Factory, "/big.tres", 16, 10, OnChunk, 0));
        WaitForCallbacks(1);
        ASSERT_EQ(1u, g_Streamed.size());
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, g_Streamed[0].m_Result);
        // The callback still carries the requested offset, so a caller can tell which request
        // failed.
        EXPECT_EQ(16u, g_Streamed[0].m_Offset);
        EXPECT_TRUE(g_Streamed[0].m_Bytes.empty());
        EXPECT_NE(std::string::npos,
                  Log().find("ERROR:RESOURCE: Failed to read chunk (offset: 16, size: 10) from '/big.tres' (RESOURCE_NOT_FOUND)\n"));
        Release(m_Factory, resource);
    }

    TEST_P(Streamer, MissingPathOrCallbackIsRefused)
    {
        MakeFolderFactory();
        // Refused by the call itself. The resource is not loaded here, but that alone would return
        // RESULT_OK, as the released-resource test shows, so RESULT_INVAL comes from the null
        // argument.
        EXPECT_EQ(RESULT_INVAL, StreamResourceChunk(m_Factory, 0, 0, 10, OnChunk, 0));
        EXPECT_EQ(RESULT_INVAL, StreamResourceChunk(m_Factory, "/big.tres", 0, 10, 0, 0));
        WaitForCallbacks(0);
        EXPECT_TRUE(g_Streamed.empty());
        EXPECT_NE(std::string::npos, Log().find("ERROR:RESOURCE: Cannot stream a chunk of '<null>': no path\n"));
        EXPECT_NE(std::string::npos, Log().find("ERROR:RESOURCE: Cannot stream a chunk of '/big.tres': no callback\n"));
    }

    // Runs each Streamer test twice, without workers and with one, under names ending in 0Workers
    // and 1Workers.
    INSTANTIATE_TEST_SUITE_P(Workers, Streamer, testing::Values(0, 1),
                             [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "Workers"; });
}
