/*
 * Tests a cache of file chunks that is keyed by path hash and offset and limited by a byte budget.
 * The fixture's Put stores a chunk whose bytes follow from its offset, and Find looks a chunk up
 * and checks those bytes, so a wrong or damaged chunk shows without separate expected data. Find
 * also counts as a use, which moves the chunk in the eviction order; several tests depend on the
 * order of their lookups. Put does not make room by itself: the caller has to call Evict first.
 * Refusals are checked through the log file that SetUp opens and Log reads back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qesdk/resource/chunk_cache.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <qesdk/ylib/ylib.h>

#include "test_resource_helpers.h"

namespace
{
    using qeResource::ChunkCache;
    using qeResource::ChunkCacheChunk;

    // A cache and the log lines it writes (to a file the test reads back).
    class ChunkCacheTest : public testing::Test
    {
    protected:
        qeResourceTest::TempDir m_Dir;
        // Made by each test with its own budget in bytes and deleted in TearDown.
        ChunkCache*             m_Cache = 0;
        // The debug flag is shared by the whole process, so the value found in SetUp is put back
        // in TearDown.
        bool                    m_DebugFlag = true;
        uint64_t                m_PathA = 0;
        uint64_t                m_PathB = 0;

        void SetUp() override
        {
            m_DebugFlag = qeYlib::GetDebugFlag();
            qeYlib::SetDebugFlag(false);
            // Put is given just a hash, yet the expected log lines name the path, so reverse
            // lookup is turned on before the paths are hashed.
            qeHashEnableReverseHash(true);
            m_PathA = qeHashString64("/sounds/a.oggc");
            m_PathB = qeHashString64("/sounds/b.oggc");
            ASSERT_TRUE(qeLog::OpenLogFile((m_Dir / "log.txt").c_str()));
        }

        void TearDown() override
        {
            ChunkCache::Delete(m_Cache);
            qeLog::CloseLogFile();
            qeYlib::SetDebugFlag(m_DebugFlag);
        }

        // Returns everything logged since SetUp, not just the latest lines. A test that searches
        // it needs a text no earlier step has written.
        std::string Log() const
        {
            std::vector<uint8_t> bytes = qeResourceTest::ReadFile(m_Dir / "log.txt");
            return std::string(bytes.begin(), bytes.end());
        }

        // Puts size bytes, each the low byte of offset + index, so any lookup
        // can tell which chunk it got.
        bool Put(uint64_t path, uint32_t offset, uint32_t size, bool no_evict = false)
        {
            std::vector<uint8_t> bytes(size);
            // For offset 1000 the first byte is 232, for 2000 it is 208, so chunks at the offsets
            // used here begin with different bytes.
            for (uint32_t i = 0; i < size; ++i)
                bytes[i] = (uint8_t)(offset + i);
            ChunkCacheChunk chunk = {bytes.data(), offset, size};
            // The vector ends with this call, while Find compares the bytes later, so the cache
            // has to keep its own copy.
            return ChunkCache::Put(m_Cache, path, no_evict, &chunk);
        }

        // The offset of the chunk found for (path, offset), -1 when none.
        int64_t Find(uint64_t path, uint32_t offset)
        {
            // The signed 64-bit result leaves room for any 32-bit offset beside the negative
            // codes.
            ChunkCacheChunk chunk = {0, 0, 0};
            if (!ChunkCache::Get(m_Cache, path, offset, &chunk))
                return -1;
            const uint8_t* data = (const uint8_t*)chunk.m_Data;
            for (uint32_t i = 0; i < chunk.m_Size; ++i)
            {
                if (data[i] != (uint8_t)(chunk.m_Offset + i))
                    return -2;   // the bytes are not the chunk's own
            }
            return chunk.m_Offset;
        }
    };

    TEST_F(ChunkCacheTest, LookupsFindTheCoveringChunk)
    {
        m_Cache = ChunkCache::New(4000);
        // The later offset is put first, so lookups work only if the cache sorts the chunks
        // itself.
        ASSERT_TRUE(Put(m_PathA, 1000, 1000));
        ASSERT_TRUE(Put(m_PathA, 0, 1000));
        ASSERT_TRUE(Put(m_PathB, 0, 10));
        EXPECT_TRUE(ChunkCache::Verify(m_Cache));

        struct Case
        {
            uint64_t m_Path;
            uint32_t m_Offset;
            int64_t  m_Found;
        };
        // A chunk covers its offset up to, but not including, offset plus size: 999 belongs to the
        // chunk at 0, 1000 to the next one, and 2000 to none. The 10 bytes of the other path end
        // the same way between 9 and 10.
        const Case cases[] = {
            {m_PathA, 0, 0},       {m_PathA, 999, 0},      {m_PathA, 1000, 1000}, {m_PathA, 1999, 1000},
            {m_PathA, 2000, -1},   {m_PathA, 0xFFFFFFFF, -1}, {m_PathB, 9, 0},     {m_PathB, 10, -1},
            {qeHashString64("/other"), 0, -1},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(c.m_Found, Find(c.m_Path, c.m_Offset)) << c.m_Path << " @" << c.m_Offset;
        }
        EXPECT_EQ(2010u, ChunkCache::GetUsedSize(m_Cache));
        EXPECT_EQ(3u, ChunkCache::GetChunkCount(m_Cache));
    }

    TEST_F(ChunkCacheTest, FullCacheRefusesUntilLeastRecentlyUsedAreEvicted)
    {
        m_Cache = ChunkCache::New(1000);
        ASSERT_TRUE(Put(m_PathA, 0, 200));
        ASSERT_TRUE(Put(m_PathA, 200, 200));
        ASSERT_TRUE(Put(m_PathB, 0, 200));
        EXPECT_EQ(600u, ChunkCache::GetUsedSize(m_Cache));

        // 600 bytes are used: 500 more would make 1100, while 400 more reach the budget of 1000
        // exactly, which still fits.
        EXPECT_FALSE(ChunkCache::CanFit(m_Cache, 500));
        EXPECT_TRUE(ChunkCache::CanFit(m_Cache, 400));
        EXPECT_FALSE(Put(m_PathB, 200, 500));
        EXPECT_NE(std::string::npos, Log().find("ERROR:RESOURCE: Cache is full. Failed to add chunk: '/sounds/b.oggc' size: 500, offset: 200\n"));
        EXPECT_EQ(600u, ChunkCache::GetUsedSize(m_Cache));
        EXPECT_EQ(3u, ChunkCache::GetChunkCount(m_Cache));

        // Touching the oldest chunk makes (A, 200) the least recently used.
        EXPECT_EQ(0, Find(m_PathA, 10));
        // Room for 500 means at most 500 bytes in use, so dropping one chunk of 200 is enough: 600
        // becomes 400.
        EXPECT_TRUE(ChunkCache::Evict(m_Cache, 500));
        EXPECT_EQ(400u, ChunkCache::GetUsedSize(m_Cache));
        EXPECT_EQ(0, Find(m_PathA, 10));
        EXPECT_EQ(-1, Find(m_PathA, 210));
        EXPECT_EQ(0, Find(m_PathB, 10));

        EXPECT_TRUE(Put(m_PathB, 200, 500));
        EXPECT_EQ(900u, ChunkCache::GetUsedSize(m_Cache));
        EXPECT_TRUE(ChunkCache::Verify(m_Cache));

        // More than the whole budget never fits.
        EXPECT_FALSE(ChunkCache::Evict(m_Cache, 1001));
        // The request fails, but the evictable chunks have been dropped on the way. A false result
        // does not mean that the cache is unchanged.
        EXPECT_EQ(0u, ChunkCache::GetChunkCount(m_Cache));
        EXPECT_EQ(0u, ChunkCache::GetUsedSize(m_Cache));
    }

    TEST_F(ChunkCacheTest, NoEvictChunksStay)
    {
        m_Cache = ChunkCache::New(1000);
        ASSERT_TRUE(Put(m_PathA, 0, 400, true));
        ASSERT_TRUE(Put(m_PathB, 0, 400, true));
        // Both chunks are marked no-evict, so 800 bytes stay in use and the needed limit of 500
        // cannot be reached.
        EXPECT_FALSE(ChunkCache::Evict(m_Cache, 500));
        EXPECT_EQ(800u, ChunkCache::GetUsedSize(m_Cache));
        EXPECT_EQ(2u, ChunkCache::GetChunkCount(m_Cache));

        // Only the evictable chunk goes, even though it is the newest.
        ChunkCache::RemoveChunks(m_Cache, m_PathB);
        // RemoveChunks takes no-evict chunks too, which frees the 400 bytes this put needs.
        ASSERT_TRUE(Put(m_PathB, 0, 400));
        EXPECT_EQ(0, Find(m_PathA, 0));
        EXPECT_TRUE(ChunkCache::Evict(m_Cache, 500));
        EXPECT_EQ(0, Find(m_PathA, 399));
        EXPECT_EQ(-1, Find(m_PathB, 0));
        EXPECT_EQ(400u, ChunkCache::GetUsedSize(m_Cache));
    }

    // Only a path's first chunk is compared when a chunk is put, so a second
    // chunk at a later offset is taken in; evicting either of the twins must
    // remove that very chunk (ASan reports the freed one otherwise).
    TEST_F(ChunkCacheTest, DuplicateOffsets)
    {
        m_Cache = ChunkCache::New(10000);
        ASSERT_TRUE(Put(m_PathA, 0, 1000));
        // The logged size, 1000, is that of the chunk already stored and not the 300 offered here.
        EXPECT_FALSE(Put(m_PathA, 0, 300));
        EXPECT_NE(std::string::npos, Log().find("ERROR:RESOURCE: Chunk already exists: '/sounds/a.oggc' size: 1000, offset: 0\n"));
        ASSERT_TRUE(Put(m_PathA, 1000, 1000));
        EXPECT_TRUE(Put(m_PathA, 1000, 500));
        EXPECT_EQ(3u, ChunkCache::GetChunkCount(m_Cache));
        EXPECT_EQ(2500u, ChunkCache::GetUsedSize(m_Cache));

        // Lookups find the first twin, which becomes the most recently used:
        // eviction takes the chunk at 0, then the second twin, then the first.
        ChunkCacheChunk found;
        ASSERT_TRUE(ChunkCache::Get(m_Cache, m_PathA, 1000, &found));
        EXPECT_EQ(1000u, found.m_Size);
        // With a budget of 10000 the three requests allow 2000, 1000 and 0 bytes in use. The total
        // therefore goes from 2500 to 1500, then 1000, then 0, one chunk at a time.
        const uint32_t remaining[] = {2, 1, 0};
        const uint32_t room[] = {8000, 9000, 10000};
        for (int i = 0; i < 3; ++i)
        {
            EXPECT_TRUE(ChunkCache::Evict(m_Cache, room[i])) << i;
            EXPECT_EQ(remaining[i], ChunkCache::GetChunkCount(m_Cache)) << i;
            EXPECT_TRUE(ChunkCache::Verify(m_Cache)) << i;
            if (remaining[i] > 0)
            {
                // Offset 1999 is covered by the twin of 1000 bytes alone, as the other ends at
                // 1500. The lookup also keeps that twin the most recently used.
                ASSERT_TRUE(ChunkCache::Get(m_Cache, m_PathA, 1999, &found)) << i;
                EXPECT_EQ(1000u, found.m_Size) << i;
                EXPECT_EQ(1000, Find(m_PathA, 1000)) << i;
            }
        }
        EXPECT_EQ(0u, ChunkCache::GetUsedSize(m_Cache));
        EXPECT_EQ(0u, ChunkCache::GetChunkCount(m_Cache));
    }

    TEST_F(ChunkCacheTest, RemoveChunksKeepsOtherPathsInOrder)
    {
        m_Cache = ChunkCache::New(100000);
        // Hashes on both sides of the sign bit: the order is unsigned.
        const uint64_t paths[] = {1, 0x8000000000000000ull, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull};
        uint32_t sizes[4] = {0, 0, 0, 0};
        for (uint32_t round = 0; round < 3; ++round)
        {
            for (uint32_t p = 0; p < 4; ++p)
            {
                // Round 0 puts the no-evict chunks, so those are the ones at offset 2000, with
                // sizes 100, 110, 120 and 130.
                uint32_t offset = (2 - round) * 1000;   // descending: each put lands before the last
                uint32_t size = 100 + p * 10 + round;
                ASSERT_TRUE(Put(paths[p], offset, size, round == 0));
                sizes[p] += size;
            }
        }
        ASSERT_TRUE(ChunkCache::Verify(m_Cache));
        uint32_t used = ChunkCache::GetUsedSize(m_Cache);

        // In unsigned order this path comes third of four, so chunks before and after the removed
        // run must stay in place. It takes 110 + 111 + 112 = 333 bytes with it.
        ChunkCache::RemoveChunks(m_Cache, paths[1]);
        EXPECT_EQ(used - sizes[1], ChunkCache::GetUsedSize(m_Cache));
        EXPECT_EQ(9u, ChunkCache::GetChunkCount(m_Cache));
        EXPECT_TRUE(ChunkCache::Verify(m_Cache));
        EXPECT_EQ(-1, Find(paths[1], 0));
        for (uint32_t p : {0u, 2u, 3u})
        {
            // The smallest chunk has 100 bytes, so offset + 50 is inside each of them.
            for (uint32_t offset : {0u, 1000u, 2000u})
                EXPECT_EQ(offset, Find(paths[p], offset + 50)) << p;
        }
        ChunkCache::RemoveChunks(m_Cache, 12345);   // nothing of that path
        EXPECT_EQ(9u, ChunkCache::GetChunkCount(m_Cache));

        // The lists still hold exactly the remaining chunks: evicting all
        // evictable ones leaves the three no-evict chunks.
        EXPECT_FALSE(ChunkCache::Evict(m_Cache, 100000));
        EXPECT_EQ(3u, ChunkCache::GetChunkCount(m_Cache));
        EXPECT_EQ(100u + 120u + 130u, ChunkCache::GetUsedSize(m_Cache));
        EXPECT_EQ(2000, Find(paths[3], 2000));
    }

    TEST_F(ChunkCacheTest, InvalidChunksAreRefused)
    {
        m_Cache = ChunkCache::New(1000);
        uint8_t byte = 7;
        struct Case
        {
            const void* m_Data;
            uint32_t    m_Offset;
            uint32_t    m_Size;
            const char* m_Line;
        };
        // Offsets from 0x80000000 up and null data are invalid, while a size over the budget is
        // reported as a full cache. The lines differ from one another, so a match cannot come from
        // an earlier case.
        const Case cases[] = {
            {&byte, 0x80000000u, 1, "ERROR:RESOURCE: Invalid chunk: '/sounds/a.oggc' size: 1, offset: 2147483648\n"},
            {&byte, 0xFFFFFFFFu, 1, "ERROR:RESOURCE: Invalid chunk: '/sounds/a.oggc' size: 1, offset: 4294967295\n"},
            {0, 0, 10, "ERROR:RESOURCE: Invalid chunk: '/sounds/a.oggc' size: 10, offset: 0\n"},
            {&byte, 0, 1001, "ERROR:RESOURCE: Cache is full. Failed to add chunk: '/sounds/a.oggc' size: 1001, offset: 0\n"},
        };
        for (const Case& c : cases)
        {
            ChunkCacheChunk chunk = {(void*)c.m_Data, c.m_Offset, c.m_Size};
            EXPECT_FALSE(ChunkCache::Put(m_Cache, m_PathA, false, &chunk)) << c.m_Line;
            EXPECT_NE(std::string::npos, Log().find(c.m_Line)) << c.m_Line;
        }
        EXPECT_EQ(0u, ChunkCache::GetChunkCount(m_Cache));
        EXPECT_EQ(0u, ChunkCache::GetUsedSize(m_Cache));

        // The largest offset a chunk can have.
        ChunkCacheChunk last = {&byte, 0x7FFFFFFFu, 1};
        EXPECT_TRUE(ChunkCache::Put(m_Cache, m_PathA, false, &last));
        ChunkCacheChunk found = {0, 0, 0};
        EXPECT_TRUE(ChunkCache::Get(m_Cache, m_PathA, 0x7FFFFFFFu, &found));
        EXPECT_EQ(0x7FFFFFFFu, found.m_Offset);
        // The chunk's single byte is at 0x7FFFFFFF, so the next offset is already past its end.
        EXPECT_FALSE(ChunkCache::Get(m_Cache, m_PathA, 0x80000000u, &found));
    }

    TEST_F(ChunkCacheTest, DumpAndVerify)
    {
        m_Cache = ChunkCache::New(1000);
        ASSERT_TRUE(Put(m_PathA, 100, 10, true));
        ASSERT_TRUE(Put(m_PathA, 0, 20));
        ASSERT_TRUE(Put(m_PathA, 200, 30));
        EXPECT_EQ(200, Find(m_PathA, 200));

        ChunkCacheChunk c0, c100, c200;
        // These lookups fetch the data pointers that the dump prints, and they also set the order
        // of use: 0, then 100, then 200. The dump lists the latest use first, so 200 comes before
        // 0, and 100 stands in the no-evict list.
        ASSERT_TRUE(ChunkCache::Get(m_Cache, m_PathA, 0, &c0));
        ASSERT_TRUE(ChunkCache::Get(m_Cache, m_PathA, 100, &c100));
        ASSERT_TRUE(ChunkCache::Get(m_Cache, m_PathA, 200, &c200));
        auto line = [](const ChunkCacheChunk& c, const char* no_evict) {
            char text[256];
            snprintf(text, sizeof(text), "  offset: %8u  size: %8u  data: %p  noevict: %s  file: '/sounds/a.oggc'\n", c.m_Offset,
                     c.m_Size, c.m_Data, no_evict);
            return std::string(text);
        };
        testing::internal::CaptureStdout();
        ChunkCache::Dump(m_Cache);
        std::string dump = testing::internal::GetCapturedStdout();
        EXPECT_EQ("CACHE: size: 1000  used: 60\n"
                  "NUM CHUNKS: 3\n" +
                      line(c0, "false") + line(c100, "true") + line(c200, "false") +
                      "LRU:\n" + line(c200, "false") + line(c0, "false") +
                      "LRU (no evict):\n" + line(c100, "true"),
                  dump);

        // Out of order (the array is reachable through the record).
        std::swap(m_Cache->m_Chunks[0], m_Cache->m_Chunks[2]);
        testing::internal::CaptureStdout();
        // The swap leaves the offsets as 200, 100, 0, so the chunk at index 1 is the first one
        // smaller than its predecessor. A failed check also dumps the cache.
        EXPECT_FALSE(ChunkCache::Verify(m_Cache));
        EXPECT_EQ(0u, testing::internal::GetCapturedStdout().find("CACHE: size: 1000  used: 60\n"));
        EXPECT_NE(std::string::npos, Log().find("ERROR:RESOURCE: Chunk 1 is out of order\n"));
        // The order is restored before TearDown deletes the cache.
        std::swap(m_Cache->m_Chunks[0], m_Cache->m_Chunks[2]);
        EXPECT_TRUE(ChunkCache::Verify(m_Cache));
    }
}
