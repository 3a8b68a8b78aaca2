// The on-disk HTTP cache: the byte layout of the index and entry files,
// reopening, validation of broken indexes, expiry at open, the locking rules
// of writers and readers, the writer limit, failures while storing, and a
// writer killed with SIGKILL mid-entry.
#include "test_tls_helpers.h"
#include "http_cache_test_content.h"

#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/http_cache.h>
#include <qesdk/ylib/time.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <string>

using namespace qeTlsTest;

namespace
{
    // Reads four bytes at offset o as a little-endian number, starting from the highest byte, so
    // the layout checks do not depend on the byte order of the machine. The bytes AC AA AA CA give
    // 0xCAAAAAAC. The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over
    // the bytes already collected. The caller must make sure that o + 4 lies within the string.
    uint32_t U32(const std::string& s, size_t o)
    {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | (uint8_t)s[o + (size_t)i];
        return v;
    }

    uint64_t U64(const std::string& s, size_t o)
    {
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | (uint8_t)s[o + (size_t)i];
        return v;
    }

    // Pads with zeros to 16 digits, because EntryFile cuts the text at a fixed position. The
    // buffer holds the 16 digits and the terminating 0.
    std::string Hex(uint64_t v)
    {
        char text[17];
        snprintf(text, sizeof(text), "%016llx", (unsigned long long)v);
        return text;
    }

    // The identifier hashes URI and etag joined without a separator, so a new etag for the same
    // URI gives another identifier and with it another file.
    uint64_t Identifier(const std::string& uri, const std::string& etag)
    {
        return qeHashBuffer64((uri + etag).data(), (uint32_t)(uri + etag).size());
    }

    // Two different URIs with the same 64-bit hash, as a hostile server could
    // choose one: the hash mixes 8-byte words with an invertible step, so the
    // second word of one URI can be solved for.
    const uint64_t MIX = 0xc6a4a7935bd1e995ULL;

    // One mixing step for an 8-byte word. It can be undone because MIX is odd, so multiplying by
    // it modulo 2^64 has an inverse, and because the xor with the shifted value undoes itself.
    uint64_t Scramble(uint64_t k)
    {
        k *= MIX;
        k ^= k >> 47;
        return k * MIX;
    }

    // Runs the steps of Scramble backwards, so Unscramble(Scramble(k)) == k.
    uint64_t Unscramble(uint64_t k)
    {
        uint64_t inverse = MIX;
        // Newton's iteration for the inverse of MIX modulo 2^64. An odd number is its own inverse
        // modulo 8, so the start value has 3 correct low bits, and a round doubles them: 6, 12,
        // 24, 48, 96. Five rounds would cover 64 bits; the sixth changes nothing.
        for (int i = 0; i < 6; ++i)
            inverse *= 2 - MIX * inverse;
        k *= inverse;
        // The same line as in Scramble undoes it: applying it twice leaves a term shifted by 94
        // bits, which is zero in a 64-bit value.
        k ^= k >> 47;
        return k * inverse;
    }

    // Loads 8 bytes in the machine's own order; memcpy allows any alignment. The text must have at
    // least 8 bytes, which need not be followed by a 0.
    uint64_t Word(const char* text)
    {
        uint64_t w;
        memcpy(&w, text, 8);
        return w;
    }

    // Builds two URIs of 27 characters, made of two 8-byte words and the same 11-byte tail. If the
    // hash state is equal after 16 bytes, the equal tails keep it equal to the end. Returns a pair
    // of empty strings if no letter gives a usable result, so the caller has to check for that.
    std::pair<std::string, std::string> CollidingUris()
    {
        const std::string tail = "/index.html";
        std::string victim = std::string("http://v") + "ictim.ex" + tail;
        // The state after both words of the victim: the first word scrambled and multiplied, then
        // xored with the scrambled second word.
        uint64_t victim_state = Scramble(Word("http://v")) * MIX ^ Scramble(Word("ictim.ex"));
        for (char c = 'a'; c <= 'z'; ++c)
        {
            std::string first = std::string("http://") + c;
            // Solves for the second word: xoring the victim's state with the contribution of the
            // new first word leaves the scrambled second word, and Unscramble turns that into its
            // 8 bytes.
            uint64_t second = Unscramble(victim_state ^ Scramble(Word(first.c_str())) * MIX);
            std::string block((const char*)&second, 8);
            // The URIs are passed on as C strings, so a 0 byte within the solved word would cut
            // the text short. The next letter gives a different word.
            if (block.find('\0') != std::string::npos)
                continue;
            std::string hostile = first + block + tail;
            // The real hash decides. If qeHashString64 mixed differently from Scramble, no pair
            // would be returned and the test would stop at its first assertion instead of testing
            // nothing.
            if (qeHashString64(hostile.c_str()) == qeHashString64(victim.c_str()))
                return {victim, hostile};
        }
        return {};
    }

    // The names of the files below a folder, relative to it, sorted.
    std::vector<std::string> FilesBelow(const std::string& root)
    {
        std::vector<std::string> files;
        std::vector<std::string> folders = {""};
        while (!folders.empty())
        {
            std::string folder = folders.back();
            folders.pop_back();
            DIR* dir = opendir((root + "/" + folder).c_str());
            if (!dir)
                continue;
            while (dirent* e = readdir(dir))
            {
                std::string name = e->d_name;
                if (name == "." || name == "..")
                    continue;
                std::string relative = folder.empty() ? name : folder + "/" + name;
                struct stat st;
                if (stat((root + "/" + relative).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                    folders.push_back(relative);
                else
                    files.push_back(relative);
            }
            closedir(dir);
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    // The path of an entry's file relative to the cache folder: the first two hex digits name a
    // subfolder, the other 14 the file. Identifier 0x0123456789abcdef gives 01/23456789abcdef.
    std::string EntryFile(const std::string& uri, const std::string& etag)
    {
        std::string hex = Hex(Identifier(uri, etag));
        return hex.substr(0, 2) + "/" + hex.substr(2);
    }

    // Gives a test its own temporary folder and at most one open cache. A test that closes the
    // cache itself must set m_Cache to 0, or TearDown or the next Open closes it a second time.
    // TearDown runs before the members are destroyed, so the cache is closed while m_Dir still
    // exists.
    class HttpCacheTest : public ::testing::Test
    {
    protected:
        void TearDown() override
        {
            if (m_Cache)
                qeHttpCache::Close(m_Cache);
        }

        // Also serves to reopen: a cache already open is closed first, so what the new one knows
        // comes from the folder. m_Cache is cleared before the attempt, so a failed Open leaves no
        // stale pointer behind. The ASSERT ends only this helper, not the calling test.
        void Open(uint32_t max_age = 432000)
        {
            if (m_Cache)
                qeHttpCache::Close(m_Cache);
            m_Cache = 0;
            qeHttpCache::NewParams params;
            qeHttpCache::InitCacheParams(&params);
            params.m_Path = m_Dir.m_Path.c_str();
            params.m_MaxCacheEntryAge = max_age;
            ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Open(&params, &m_Cache));
        }

        // Stores a whole body in one Begin, Add, End sequence. A refusal by Begin is returned at
        // once, since there is no writer to end then. The result of Add is not looked at; the
        // outcome is the one End reports. The body counts as a complete document: it starts at 0,
        // and its size is passed as both end and document size.
        qeHttpCache::Result Store(const char* uri, const char* etag, const std::string& body, uint32_t max_age = 0)
        {
            qeHttpCache::HCacheWriter w = 0;
            qeHttpCache::Result r = qeHttpCache::Begin(m_Cache, uri, etag, max_age, 0, (uint32_t)body.size(), (uint32_t)body.size(), &w);
            if (r != qeHttpCache::RESULT_OK)
                return r;
            qeHttpCache::Add(m_Cache, w, body.data(), (uint32_t)body.size());
            return qeHttpCache::End(m_Cache, w);
        }

        // The stored body of an entry, or "<none>".
        std::string Read(const char* uri, const char* etag)
        {
            FILE* f = 0;
            uint32_t size = 0, start = 0, end = 0, doc = 0;
            uint64_t checksum = 0;
            if (qeHttpCache::Get(m_Cache, uri, etag, &f, &size, &checksum, &start, &end, &doc) != qeHttpCache::RESULT_OK)
                return "<none>";
            std::string body(size, '\0');
            EXPECT_EQ(size, fread(&body[0], 1, size, f));
            // Ends the read lock taken by Get. Without it a later Begin for this URI would return
            // RESULT_LOCKED.
            qeHttpCache::Release(m_Cache, uri, etag, f);
            EXPECT_EQ(checksum, qeHashBuffer64(body.data(), (uint32_t)body.size()));
            return body;
        }

        qeTest::TempDir      m_Dir{"qe_http_cache"};
        qeHttpCache::Cache*  m_Cache = 0;
    };

    TEST_F(HttpCacheTest, FilesFollowTheByteLayoutAndReopen)
    {
        Open();
        const char uri[] = "http://127.0.0.1:8000/archive/game.arcd";
        std::string body = "stored body bytes";
        // Taken before storing, as the lower bound for the access time checked in the record
        // below.
        uint64_t before = qeTime::GetSystemTimeMicros();
        ASSERT_EQ(qeHttpCache::RESULT_OK, Store(uri, "\"etag-1\"", body, 60));
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Flush(m_Cache));

        uint64_t id = Identifier(uri, "\"etag-1\"");
        std::string hex = Hex(id);
        EXPECT_EQ(body, qeTest::ReadFile(m_Dir / (hex.substr(0, 2) + "/" + hex.substr(2))));

        std::string index = qeTest::ReadFile(m_Dir / "index");
        // A 24-byte header and one record of 2248 bytes, 2272 in all. The size is asserted because
        // the reads below use fixed offsets up to the last byte of the record.
        ASSERT_EQ(24u + 2248u, index.size());
        EXPECT_EQ(0xCAAAAAACu, U32(index, 0));
        EXPECT_EQ(8u, U32(index, 4));
        // The checksum in the header covers only the records, not the header. That is why damage
        // to header fields has to be recognised from their values.
        EXPECT_EQ(qeHashBuffer64(index.data() + 24, 2248), U64(index, 8));
        EXPECT_EQ(128u, U32(index, 16));
        EXPECT_EQ(2248u, U32(index, 20));
        // Start of the record. The etag has 64 bytes, from 8 to 72, and the URI 2124 bytes, from
        // 72 to 2196, both ended by a 0.
        const size_t r = 24;
        EXPECT_EQ(qeHashString64(uri), U64(index, r + 0));
        EXPECT_STREQ("\"etag-1\"", index.c_str() + r + 8);
        EXPECT_STREQ(uri, index.c_str() + r + 72);
        EXPECT_EQ(0u, U32(index, r + 2196));
        EXPECT_EQ(id, U64(index, r + 2200));
        uint64_t accessed = U64(index, r + 2208);
        EXPECT_GE(accessed, before);
        // The expiry time is the access time plus the max-age of 60 seconds, in microseconds.
        EXPECT_EQ(accessed + 60 * 1000000ull, U64(index, r + 2216));
        EXPECT_EQ(qeHashBuffer64(body.data(), (uint32_t)body.size()), U64(index, r + 2224));
        EXPECT_EQ(0u, U32(index, r + 2232));
        EXPECT_EQ(body.size(), U32(index, r + 2236));
        EXPECT_EQ(body.size(), U32(index, r + 2240));
        EXPECT_EQ(0u, U32(index, r + 2244));

        // From here on the answers come from the files on disk, as the first cache object is gone.
        Open();
        EXPECT_EQ(1u, qeHttpCache::GetEntryCount(m_Cache));
        char etag[64];
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::GetETag(m_Cache, uri, etag, sizeof(etag)));
        EXPECT_STREQ("\"etag-1\"", etag);
        qeHttpCache::EntryInfo info;
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::GetInfo(m_Cache, uri, &info));
        EXPECT_TRUE(info.m_Flags & qeHttpCache::ENTRY_FLAG_VALID);
        EXPECT_EQ(body, Read(uri, "\"etag-1\""));
        EXPECT_EQ("<none>", Read(uri, "\"other\""));
        EXPECT_EQ(qeHttpCache::RESULT_NO_ENTRY, qeHttpCache::GetInfo(m_Cache, "http://127.0.0.1/none", &info));
    }

    // Damages a valid index in one way per case and opens the cache on it. Bad header fields or a
    // file shorter than the header log "Invalid"; a sound header with bad records logs "Corrupt".
    // In both cases opening succeeds with no entries.
    TEST_F(HttpCacheTest, IndexThatFailsValidationIsRemovedAndTheCacheStartsEmpty)
    {
        Open();
        ASSERT_EQ(qeHttpCache::RESULT_OK, Store("http://127.0.0.1/a", "a", "aaaa"));
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Flush(m_Cache));
        qeHttpCache::Close(m_Cache);
        m_Cache = 0;
        std::string good = qeTest::ReadFile(m_Dir / "index");
        ASSERT_EQ(24u + 2248u, good.size());

        struct Case
        {
            const char* m_Name;
            std::string m_Bytes;
            const char* m_Log;
        };
        std::string bad_magic = good;       bad_magic[0] ^= 1;
        std::string bad_version = good;     bad_version[4] = 7;
        // The low byte of 2248 is 0xC8; flipping its lowest bit makes the header claim 2249.
        std::string bad_record_size = good; bad_record_size[20] ^= 1;
        // Byte 100 of the record is position 28 of the URI field, behind the end of the
        // 18-character URI. The text still reads the same, so only the checksum can show the
        // change.
        std::string altered = good;         altered[24 + 100] ^= 0x20;
        std::string cut = good.substr(0, good.size() - 100);
        // A record whose checksum holds but whose URI has no terminating 0.
        std::string unterminated = good;
        // Fills the whole URI field with text, and the checksum is then recomputed and stored
        // little-endian at offset 8. Without that the case would fail on the checksum, like
        // "altered", and not reach the test of the terminator.
        for (size_t i = 24 + 72; i < 24 + 2196; ++i)
            unterminated[i] = 'x';
        uint64_t sum = qeHashBuffer64(unterminated.data() + 24, 2248);
        for (int i = 0; i < 8; ++i)
            unterminated[8 + (size_t)i] = (char)(sum >> (8 * i));
        const Case cases[] = {
            {"23 bytes",      good.substr(0, 23), "Invalid cache index file"},
            {"empty",         "",                 "Invalid cache index file"},
            {"magic",         bad_magic,          "Invalid cache index file"},
            {"version",       bad_version,        "Invalid cache index file"},
            {"record size",   bad_record_size,    "Invalid cache index file"},
            {"altered",       altered,            "Corrupt cache index file"},
            {"cut",           cut,                "Corrupt cache index file"},
            {"unterminated",  unterminated,       "Corrupt cache index file"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            // Written while no cache is open. The loop closes the cache at its end for the same
            // reason.
            qeTest::WriteFile(m_Dir / "index", c.m_Bytes);
            LogLines log;
            Open();
            EXPECT_EQ(0u, qeHttpCache::GetEntryCount(m_Cache));
            EXPECT_TRUE(log.Contains(c.m_Log)) << log.All();
            EXPECT_EQ("<missing>", qeTest::ReadFile(m_Dir / "index"));
            qeHttpCache::Close(m_Cache);
            m_Cache = 0;
        }
    }

    TEST_F(HttpCacheTest, EntriesPastTheMaximumAgeAreDroppedAtOpen)
    {
        Open(1);
        ASSERT_EQ(qeHttpCache::RESULT_OK, Store("http://127.0.0.1/old", "e", "old body"));
        // Puts the entry into the index on disk. Otherwise the reopened cache would have no record
        // to judge by age, and a count of 0 would prove nothing.
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Flush(m_Cache));
        std::string hex = Hex(Identifier("http://127.0.0.1/old", "e"));
        std::string file = m_Dir / (hex.substr(0, 2) + "/" + hex.substr(2));
        ASSERT_EQ("old body", qeTest::ReadFile(file));
        // 1.2 seconds, just past the limit of 1 second given to Open.
        qeTime::Sleep(1200000);
        Open(1);
        EXPECT_EQ(0u, qeHttpCache::GetEntryCount(m_Cache));
        EXPECT_EQ("<missing>", qeTest::ReadFile(file));
    }

    TEST_F(HttpCacheTest, WritersAndReadersLockEachOther)
    {
        Open();
        const char uri[] = "http://127.0.0.1/locked";
        EXPECT_EQ(qeHttpCache::RESULT_INVAL, Store(uri, "", "no etag, no max-age"));
        EXPECT_EQ(0u, qeHttpCache::GetEntryCount(m_Cache));

        qeHttpCache::HCacheWriter w = 0;
        // This writer stays open through the next block, so the URI is locked while the other
        // calls are tried.
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Begin(m_Cache, uri, "one", 0, 0, 3, 3, &w));
        qeHttpCache::HCacheWriter w2 = 0;
        EXPECT_EQ(qeHttpCache::RESULT_ALREADY_CACHED, qeHttpCache::Begin(m_Cache, uri, "one", 0, 0, 3, 3, &w2)) << "the identifier test comes first";
        // Another etag gives another identifier, so this request gets past the identifier test and
        // meets the writer's lock.
        EXPECT_EQ(qeHttpCache::RESULT_LOCKED, qeHttpCache::Begin(m_Cache, uri, "two", 0, 0, 3, 3, &w2));
        EXPECT_EQ("<none>", Read(uri, "one")) << "an entry being written is not read";
        {
            // A flush meanwhile leaves the entry out and says so.
            LogLines log;
            ASSERT_EQ(qeHttpCache::RESULT_OK, Store("http://127.0.0.1/other", "x", "x"));
            ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Flush(m_Cache));
            EXPECT_TRUE(log.Contains("Not yet flushed cache entry (etag: one)")) << log.All();
            // Room for one record only. With the unfinished entry included it would be 24 + 2 *
            // 2248 = 4520 bytes.
            EXPECT_EQ(24u + 2248u, qeTest::ReadFile(m_Dir / "index").size());
        }
        qeHttpCache::Add(m_Cache, w, "abc", 3);
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::End(m_Cache, w));

        FILE* f = 0;
        uint32_t size, start, end, doc;
        uint64_t checksum;
        // Calls Get directly instead of Read, because Read would release the entry before the lock
        // could be tested.
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Get(m_Cache, uri, "one", &f, &size, &checksum, &start, &end, &doc));
        EXPECT_EQ(qeHttpCache::RESULT_LOCKED, qeHttpCache::Begin(m_Cache, uri, "two", 0, 0, 3, 3, &w2)) << "a reader holds it";
        qeHttpCache::Release(m_Cache, uri, "one", f);
        EXPECT_EQ(qeHttpCache::RESULT_OK, Store(uri, "two", "xyz"));
        EXPECT_EQ("xyz", Read(uri, "two"));
    }

    // Writers count from Begin to End, so the 16 are all kept open before a seventeenth is tried.
    // They announce a size of 0 and End accepts them without any Add.
    TEST_F(HttpCacheTest, SixteenWritersAtMost)
    {
        Open();
        qeHttpCache::HCacheWriter writers[16];
        for (int i = 0; i < 16; ++i)
        {
            std::string uri = "http://127.0.0.1/w" + std::to_string(i);
            ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Begin(m_Cache, uri.c_str(), "e", 0, 0, 0, 0, &writers[i]));
        }
        qeHttpCache::HCacheWriter extra = 0;
        EXPECT_EQ(qeHttpCache::RESULT_OUT_OF_RESOURCES, qeHttpCache::Begin(m_Cache, "http://127.0.0.1/extra", "e", 0, 0, 0, 0, &extra));
        char etag[64];
        // The refused Begin must not leave an empty entry behind for its URI.
        EXPECT_EQ(qeHttpCache::RESULT_NO_ENTRY, qeHttpCache::GetETag(m_Cache, "http://127.0.0.1/extra", etag, sizeof(etag)));
        for (int i = 0; i < 16; ++i)
            EXPECT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::End(m_Cache, writers[i]));
        EXPECT_EQ(16u, qeHttpCache::GetEntryCount(m_Cache));
    }

    TEST_F(HttpCacheTest, FailuresLeaveNoEntry)
    {
        Open();
        // A response that failed midway.
        qeHttpCache::HCacheWriter w = 0;
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Begin(m_Cache, "http://127.0.0.1/failed", "e", 0, 0, 9, 9, &w));
        qeHttpCache::Add(m_Cache, w, "part", 4);
        qeHttpCache::SetError(m_Cache, w);
        // After SetError the writer stays failed: further data is refused and End reports the
        // error too. End is still called, and the folder is checked only after it.
        EXPECT_EQ(qeHttpCache::RESULT_IO_ERROR, qeHttpCache::Add(m_Cache, w, "more", 4));
        EXPECT_EQ(qeHttpCache::RESULT_IO_ERROR, qeHttpCache::End(m_Cache, w));
        EXPECT_EQ(0u, qeHttpCache::GetEntryCount(m_Cache));
        EXPECT_EQ(std::vector<std::string>(), FilesBelow(m_Dir.m_Path)) << "no temporary file is left";

        // A stored file that went missing is a miss, logged.
        ASSERT_EQ(qeHttpCache::RESULT_OK, Store("http://127.0.0.1/gone", "e", "body"));
        std::string hex = Hex(Identifier("http://127.0.0.1/gone", "e"));
        // Deletes the file behind the cache's back while the entry is still in memory. The failed
        // read must also remove that entry, which the count below checks.
        ASSERT_EQ(0, remove((m_Dir / (hex.substr(0, 2) + "/" + hex.substr(2))).c_str()));
        LogLines log;
        EXPECT_EQ("<none>", Read("http://127.0.0.1/gone", "e"));
        EXPECT_TRUE(log.Contains("Unable to open")) << log.All();
        EXPECT_EQ(0u, qeHttpCache::GetEntryCount(m_Cache));
    }

    // Does without the fixture, whose Open helper expects success. The pointer starts as 0x1, a
    // value that can't come from a real cache, to show that a failed Open does not write to it.
    TEST(HttpCacheOpen, PathThatIsAFileIsRefused)
    {
        qeTest::TempDir dir("qe_http_cache");
        qeTest::WriteFile(dir / "file", "x");
        std::string path = dir / "file";
        qeHttpCache::NewParams params;
        qeHttpCache::InitCacheParams(&params);
        EXPECT_EQ(432000u, params.m_MaxCacheEntryAge);
        params.m_Path = path.c_str();
        qeHttpCache::Cache* cache = (qeHttpCache::Cache*)0x1;
        EXPECT_EQ(qeHttpCache::RESULT_INVALID_PATH, qeHttpCache::Open(&params, &cache));
        EXPECT_EQ((qeHttpCache::Cache*)0x1, cache);
    }

    // A writer killed at a random moment leaves the previous generation or
    // none, never a partial entry; generations never go back.
    TEST_F(HttpCacheTest, KilledWriterLeavesTheOldEntryOrNone)
    {
        // The seed is shown when a check fails, so the same series of delays can be run again. The
        // exact moment of the kill still depends on the scheduler.
        uint32_t seed = std::random_device()();
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> delay(0, 30000);
        // The highest generation whose body was read back so far. It is carried through all
        // rounds, as they share one folder.
        uint32_t last = 0;
        for (int kill_index = 0; kill_index < 30; ++kill_index)
        {
            int fds[2];
            // O_CLOEXEC keeps the child from inheriting the two pipe ends themselves; it gets only
            // the copy made as its standard output, which does not carry the flag.
            ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
            char program[] = QE_HTTP_CACHE_CHILD;
            std::string path = m_Dir.m_Path;
            char* argv[] = {program, &path[0], nullptr};
            pid_t pid = -1;
            ASSERT_EQ(0, posix_spawn(&pid, program, &actions, nullptr, argv, environ));
            posix_spawn_file_actions_destroy(&actions);
            // The parent must give up its writing end, or the loop below would wait forever if the
            // child ended without writing "ready".
            close(fds[1]);
            std::string text;
            char c;
            while (text.find("ready\n") == std::string::npos)
            {
                ssize_t n = read(fds[0], &c, 1);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                text += c;
            }
            bool ready = text.find("ready\n") != std::string::npos;
            // Waits up to 30 milliseconds, so the kill lands at varying points of the child's
            // work.
            if (ready)
                usleep((useconds_t)delay(random));
            // The kill comes before the reading end is closed, so the child can't die of SIGPIPE
            // instead. Child and pipe are cleaned up before the assertions, which may leave the
            // test early.
            kill(pid, SIGKILL);
            close(fds[0]);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
            {
            }
            ASSERT_TRUE(ready) << "the child stopped before it was ready, status " << status;
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child stopped by itself, status " << status;

            Open();
            char etag[64];
            if (qeHttpCache::GetETag(m_Cache, qeHttpCacheTest::KILL_TEST_URI, etag, sizeof(etag)) == qeHttpCache::RESULT_OK)
            {
                // Skips the opening quote; strtoul stops at the closing one, so "12" in quotes
                // gives 12.
                uint32_t generation = (uint32_t)strtoul(etag + 1, 0, 10);
                EXPECT_GE(generation, last) << "after kill " << kill_index;
                std::string body = Read(qeHttpCacheTest::KILL_TEST_URI, etag);
                // A miss is allowed, but a body that is returned must be the complete document of
                // the generation its etag names. Only such a body raises last.
                if (body != "<none>")
                {
                    ASSERT_EQ(qeHttpCacheTest::Document(generation), body) << "a partial entry after kill " << kill_index;
                    last = generation;
                }
            }
            qeHttpCache::Close(m_Cache);
            m_Cache = 0;
        }
        // At least one round must have delivered a body, or the test would pass without having
        // compared anything.
        EXPECT_GT(last, 0u);
    }

    TEST_F(HttpCacheTest, UrisWithTheSameHashNeverAnswerForEachOther)
    {
        std::pair<std::string, std::string> uris = CollidingUris();
        ASSERT_FALSE(uris.first.empty());
        const char* victim = uris.first.c_str();
        const char* hostile = uris.second.c_str();
        ASSERT_EQ(qeHashString64(victim), qeHashString64(hostile));

        Open();
        ASSERT_EQ(qeHttpCache::RESULT_OK, Store(victim, "\"v\"", "victim body", 600));
        char etag[64];
        qeHttpCache::EntryInfo info;
        // Each of these lookups finds an equal URI hash, so only comparing the URI text can give
        // the right answer.
        EXPECT_EQ(qeHttpCache::RESULT_NO_ENTRY, qeHttpCache::GetETag(m_Cache, hostile, etag, sizeof(etag)));
        EXPECT_EQ(qeHttpCache::RESULT_NO_ENTRY, qeHttpCache::GetInfo(m_Cache, hostile, &info));
        EXPECT_EQ(qeHttpCache::RESULT_NO_ENTRY, qeHttpCache::SetVerified(m_Cache, hostile, true));
        EXPECT_EQ("<none>", Read(hostile, "\"v\""));

        // The hostile response replaces the victim's entry; the victim's URI
        // then misses instead of getting the hostile body.
        ASSERT_EQ(qeHttpCache::RESULT_OK, Store(hostile, "\"h\"", "hostile body", 600));
        EXPECT_EQ("hostile body", Read(hostile, "\"h\""));
        EXPECT_EQ(qeHttpCache::RESULT_NO_ENTRY, qeHttpCache::GetInfo(m_Cache, victim, &info));
        EXPECT_EQ("<none>", Read(victim, "\"h\""));
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Flush(m_Cache));
        std::vector<std::string> expected = {EntryFile(hostile, "\"h\""), "index"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, FilesBelow(m_Dir.m_Path)) << "the victim's file went with its entry";

        // A reader of one URI releasing under the other is refused, not asserted.
        FILE* f = 0;
        uint32_t size, start, end, doc;
        uint64_t checksum;
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Get(m_Cache, hostile, "\"h\"", &f, &size, &checksum, &start, &end, &doc));
        {
            LogLines log;
            // The reader's own file f is kept for the proper Release below, so a separate open
            // file is passed here. That later Release is also what lets the next Store replace the
            // entry instead of finding it locked.
            EXPECT_EQ(qeHttpCache::RESULT_NO_ENTRY, qeHttpCache::Release(m_Cache, victim, "\"h\"", fopen("/dev/null", "rb")));
        }
        qeHttpCache::Release(m_Cache, hostile, "\"h\"", f);

        // Both survive reopening in turn.
        ASSERT_EQ(qeHttpCache::RESULT_OK, Store(victim, "\"v2\"", "victim again", 600));
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Flush(m_Cache));
        Open();
        EXPECT_EQ("victim again", Read(victim, "\"v2\""));
        EXPECT_EQ(qeHttpCache::RESULT_NO_ENTRY, qeHttpCache::GetETag(m_Cache, hostile, etag, sizeof(etag)));
    }

    TEST_F(HttpCacheTest, ReplacedAndUnnamedFilesAreDeleted)
    {
        Open();
        const char uri[] = "http://127.0.0.1/changing";
        for (int i = 0; i < 5; ++i)
        {
            std::string etag = "\"" + std::to_string(i) + "\"";
            ASSERT_EQ(qeHttpCache::RESULT_OK, Store(uri, etag.c_str(), "body " + std::to_string(i)));
        }
        ASSERT_EQ(qeHttpCache::RESULT_OK, Store("http://127.0.0.1/kept", "k", "kept"));
        // Until the index on disk stops naming them, replaced files stay: a
        // crash before the flush must still find what its index names.
        EXPECT_NE("<missing>", qeTest::ReadFile(m_Dir / EntryFile(uri, "\"3\"")));
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Flush(m_Cache));
        std::vector<std::string> expected = {EntryFile(uri, "\"4\""), EntryFile("http://127.0.0.1/kept", "k"), "index"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, FilesBelow(m_Dir.m_Path)) << "one file per entry";

        // A failed replacement drops the entry and both files.
        qeHttpCache::HCacheWriter w = 0;
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Begin(m_Cache, "http://127.0.0.1/kept", "k2", 0, 0, 1, 1, &w));
        qeHttpCache::SetError(m_Cache, w);
        EXPECT_EQ(qeHttpCache::RESULT_IO_ERROR, qeHttpCache::End(m_Cache, w));
        // The old file of "kept" is still named by the index on disk, so it can go only once a new
        // index has been written.
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Flush(m_Cache));
        expected = {EntryFile(uri, "\"4\""), "index"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, FilesBelow(m_Dir.m_Path));
        // The stray files below are planted while no cache is open, so it is the next Open that
        // has to sort them out.
        qeHttpCache::Close(m_Cache);
        m_Cache = 0;

        // Files nobody names: left by a crash, an older run or a process that
        // is gone. Files of a running process and other names stay.
        std::string orphan = EntryFile("http://127.0.0.1/orphan", "o");
        mkdir((m_Dir.m_Path + "/" + orphan.substr(0, 2)).c_str(), 0755);
        qeTest::WriteFile(m_Dir / orphan, "orphan");
        qeTest::WriteFile(m_Dir / "temp0003", "old temporary");
        qeTest::WriteFile(m_Dir / "temp999999_0001", "dead process");
        // Carries the number of the running test process, so the cleanup must take it for a file
        // still in use.
        std::string live = "temp" + std::to_string(getpid()) + "_0002";
        qeTest::WriteFile(m_Dir / live, "being written");
        qeTest::WriteFile(m_Dir / "notes.txt", "not ours");
        Open();
        expected = {EntryFile(uri, "\"4\""), "index", live, "notes.txt"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, FilesBelow(m_Dir.m_Path));
        EXPECT_EQ("body 4", Read(uri, "\"4\""));
    }

    TEST_F(HttpCacheTest, TemporaryNamesAreThisProcesssAndStoredBytesAreChecked)
    {
        Open();
        qeHttpCache::HCacheWriter w = 0;
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::Begin(m_Cache, "http://127.0.0.1/a", "a", 0, 0, 3, 3, &w));
        EXPECT_EQ(std::vector<std::string>({"temp" + std::to_string(getpid()) + "_0000"}), FilesBelow(m_Dir.m_Path));
        qeHttpCache::Add(m_Cache, w, "abc", 3);
        ASSERT_EQ(qeHttpCache::RESULT_OK, qeHttpCache::End(m_Cache, w));
        EXPECT_EQ("abc", Read("http://127.0.0.1/a", "a"));

        // Another writer (a second process) changed the stored bytes.
        const std::string cases[] = {"abd", "ab", "abcd", ""};
        for (const std::string& bytes : cases)
        {
            SCOPED_TRACE("stored bytes now '" + bytes + "'");
            // Stored anew in every round, because the failed read of the round before has dropped
            // the entry.
            ASSERT_EQ(qeHttpCache::RESULT_OK, Store("http://127.0.0.1/a", "a2", "abc"));
            qeTest::WriteFile(m_Dir / EntryFile("http://127.0.0.1/a", "a2"), bytes);
            LogLines log;
            EXPECT_EQ("<none>", Read("http://127.0.0.1/a", "a2"));
            EXPECT_TRUE(log.Contains("does not hold what was stored")) << log.All();
            EXPECT_EQ(0u, qeHttpCache::GetEntryCount(m_Cache));
            // The file goes together with the entry during the read, without waiting for a flush.
            EXPECT_EQ("<missing>", qeTest::ReadFile(m_Dir / EntryFile("http://127.0.0.1/a", "a2")));
        }
    }
}
