/*
 * Exercises the archive index and entry readers against archives that BuildArchive writes into
 * temporary directories, comparing what is read with the contents the builder hands back. Loaded
 * and Load hide whether an index comes from its files or from buffers. The ArchiveTest cases run
 * once each way on one archive built for the suite, and provoke errors by altering copies of
 * entries, so the shared files stay as built. The ArchiveIndex cases need no fixture and build any
 * archive they use themselves, some with deliberate damage. The decryption function is
 * process-wide state, so the fixture resets it after each test.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <qesdk/resource/archive.h>
#include <qesdk/resource/manifest.h>

#include "test_resource_helpers.h"

namespace
{
    using namespace qeResource;
    using namespace qeResourceTest;

    // Number of hash bytes a lookup compares. The hash vectors are longer than this, which lets a
    // test alter byte 20 without leaving the vector.
    static const uint32_t SHA1_LENGTH = 20;

    // An index loaded from its files or from buffers holding them.
    struct Loaded
    {
        // Owned here. A failed load is expected to leave it null, so the destructor then passes
        // the address of a null handle.
        HArchiveIndexContainer m_Container = 0;
        Manifest               m_Manifest = {};
        // Backing storage for an in-memory load. Members are destroyed after the destructor body,
        // so both buffers still exist while DeleteArchive runs.
        std::vector<uint8_t>   m_Index;
        std::vector<uint8_t>   m_Data;

        // Sole owner of the container, so pass a Loaded by pointer: a copy would delete the same
        // handle again.
        ~Loaded() { DeleteArchive(&m_Container); }
    };

    // Takes the path without its extension and appends .arci for the index and .arcd for the data.
    // Either route leaves its handle in m_Container, so tests need not care which one was used.
    static ArchiveResult Load(const std::string& stem, bool in_memory, Loaded* loaded)
    {
        if (!in_memory)
            return LoadArchiveIndex((stem + ".arci").c_str(), (stem + ".arcd").c_str(), &loaded->m_Container);
        // The bytes go into the Loaded rather than into locals, so they live as long as the
        // container made from them.
        loaded->m_Index = ReadFile(stem + ".arci");
        loaded->m_Data = ReadFile(stem + ".arcd");
        ArchiveResult result = LoadArchiveIndexFromBuffer(loaded->m_Index.data(), (uint32_t)loaded->m_Index.size(), true,
                                                          loaded->m_Data.data(), (uint32_t)loaded->m_Data.size(), true,
                                                          &loaded->m_Manifest);
        // Copied before the result is looked at, so a failed load also overwrites m_Container with
        // whatever the manifest holds, which the damaged-index test expects to be null.
        loaded->m_Container = loaded->m_Manifest.m_ArchiveIndex;
        return result;
    }

    // The standard entries, archived once for the suite.
    class ArchiveTest : public testing::TestWithParam<bool>
    {
    protected:
        // A pointer, so the directory is made and removed with the suite rather than during static
        // initialisation and exit.
        static TempDir* s_Dir;
        static std::vector<std::vector<uint8_t>> s_Contents;

        // Runs once before the first test of the suite. Contents are kept in the order of
        // STANDARD_ENTRIES, so one index addresses both the fixture row and its bytes.
        static void SetUpTestSuite()
        {
            s_Dir = new TempDir();
            s_Contents.clear();
            ASSERT_TRUE(BuildArchive(*s_Dir, STANDARD_ENTRIES, STANDARD_ENTRY_COUNT, "", &s_Contents));
        }

        static void TearDownTestSuite()
        {
            delete s_Dir;
            s_Dir = 0;
        }

        // Runs even when an ASSERT ends a test early, so a recording or failing decryption
        // function cannot leak into the next test.
        void TearDown() override
        {
            RegisterDecryptionFunction(0);
        }

        static std::string Stem() { return *s_Dir / "game"; }

        // Finds an entry by hashing its expected content, since the index is keyed by hash and not
        // by URL. A failed lookup is recorded without stopping the test and may return null, so
        // callers should assert on the pointer before using it.
        static const EntryData* Find(HArchiveIndexContainer container, uint32_t i)
        {
            const EntryData* entry = 0;
            EXPECT_EQ(ARCHIVE_RESULT_OK, FindArchiveEntry(container, ContentHash(s_Contents[i]).data(), SHA1_LENGTH, &entry))
                << STANDARD_ENTRIES[i].m_Url;
            return entry;
        }

        // Maps a URL to its position in STANDARD_ENTRIES. An unknown URL also gives 0, the same as
        // the first entry, so pass only URLs present in the table.
        static uint32_t IndexOf(const char* url)
        {
            for (uint32_t i = 0; i < STANDARD_ENTRY_COUNT; ++i)
            {
                if (strcmp(STANDARD_ENTRIES[i].m_Url, url) == 0)
                    return i;
            }
            return 0;
        }
    };

    TempDir* ArchiveTest::s_Dir = 0;
    std::vector<std::vector<uint8_t>> ArchiveTest::s_Contents;

    // Bool() yields false and then true, which become the suffixes File and Memory in the test
    // names.
    INSTANTIATE_TEST_SUITE_P(FileAndMemory, ArchiveTest, testing::Bool(),
                             [](const testing::TestParamInfo<bool>& info) { return info.param ? "Memory" : "File"; });

    TEST_P(ArchiveTest, EveryEntryReadsBackItsContent)
    {
        Loaded loaded;
        ASSERT_EQ(ARCHIVE_RESULT_OK, Load(Stem(), GetParam(), &loaded));
        EXPECT_EQ(STANDARD_ENTRY_COUNT, GetEntryCount(loaded.m_Container->m_ArchiveIndex));
        for (uint32_t i = 0; i < STANDARD_ENTRY_COUNT; ++i)
        {
            const FixtureEntry& fixture = STANDARD_ENTRIES[i];
            SCOPED_TRACE(fixture.m_Url);
            const EntryData* entry = Find(loaded.m_Container, i);
            ASSERT_NE(nullptr, entry);
            uint32_t flags = GetEntryFlags(entry);
            // Both sides are reduced to bool, so a flag that is missing and a flag that should not
            // be there fail alike.
            EXPECT_EQ(strchr(fixture.m_Flags, 'e') != 0, (flags & ENTRY_FLAG_ENCRYPTED) != 0);
            EXPECT_EQ(strchr(fixture.m_Flags, 'c') != 0, (flags & ENTRY_FLAG_COMPRESSED) != 0);
            EXPECT_EQ(fixture.m_Size, GetEntrySize(entry));

            // A guard band behind the entry's size must stay untouched.
            std::vector<uint8_t> buffer(fixture.m_Size + 16, 0xA5);
            ASSERT_EQ(ARCHIVE_RESULT_OK, ReadArchiveEntry(loaded.m_Container, entry, buffer.data()));
            // The range compared is that of the expected contents; the buffer is 16 bytes longer
            // and its tail is checked separately.
            EXPECT_TRUE(std::equal(s_Contents[i].begin(), s_Contents[i].end(), buffer.begin()));
            // ASSERT rather than EXPECT, so an overrun reports its first byte and not up to 16
            // failures.
            for (uint32_t g = fixture.m_Size; g < buffer.size(); ++g)
                ASSERT_EQ(0xA5, buffer[g]);
        }
    }

    TEST_P(ArchiveTest, PartialReadsGiveStoredBytesBoundedByTheSize)
    {
        Loaded loaded;
        ASSERT_EQ(ARCHIVE_RESULT_OK, Load(Stem(), GetParam(), &loaded));
        uint32_t plain = IndexOf("/plain.txt");
        const EntryData* entry = Find(loaded.m_Container, plain);
        ASSERT_NE(nullptr, entry);
        uint32_t size = GetEntrySize(entry);

        struct Case { uint32_t m_Offset; uint32_t m_Count; uint32_t m_Expected; };
        // The expected count is what remains after the offset, capped by the request. For an entry
        // of 1000 bytes, offset 990 with count 100 gives 10, while offsets 1000 and 1005 give 0
        // and still count as success.
        const Case cases[] = {
            {0, 100, 100},
            {size - 10, 100, 10},
            {size, 100, 0},
            {size + 5, 1, 0},
            {0, 0xFFFFFFFFu, size},   // a count that overflows 32 bits when added
        };
        for (const Case& c : cases)
        {
            std::vector<uint8_t> buffer(size + 16, 0);
            // Starts at a value no case expects, so a reader that leaves the count unwritten
            // fails, also where 0 is expected.
            uint32_t read = 12345;
            ASSERT_EQ(ARCHIVE_RESULT_OK, ReadArchiveEntryPartial(loaded.m_Container, entry, c.m_Offset, c.m_Count, buffer.data(), &read))
                << c.m_Offset;
            EXPECT_EQ(c.m_Expected, read) << c.m_Offset;
            // Needed for the case at size + 5: adding that offset to the contents' begin iterator
            // would go past its end, which is undefined even for an empty comparison.
            if (read)
            {
                EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + read, s_Contents[plain].begin() + c.m_Offset));
            }
        }

        // Neither decrypted nor decompressed: the raw stored bytes.
        uint32_t encrypted = IndexOf("/encrypted.bin");
        entry = Find(loaded.m_Container, encrypted);
        std::vector<uint8_t> raw(GetEntrySize(entry));
        uint32_t read = 0;
        ASSERT_EQ(ARCHIVE_RESULT_OK, ReadArchiveEntryPartial(loaded.m_Container, entry, 0, (uint32_t)raw.size(), raw.data(), &read));
        EXPECT_EQ(raw.size(), read);
        // The bytes must differ from the content before decryption and match it afterwards.
        // Together the two checks show that the partial read returned the encrypted form, and not
        // plain or damaged bytes.
        EXPECT_NE(s_Contents[encrypted], raw);
        ASSERT_EQ(RESULT_OK, DefaultDecrypt(raw.data(), (uint32_t)raw.size()));
        EXPECT_EQ(s_Contents[encrypted], raw);
    }

    // Sizes passed to the test decryption functions, in call order. It is global because the
    // registered function receives only a buffer and a size, with no context pointer. Clear it
    // before each use, as it carries over between tests.
    static std::vector<uint32_t> g_DecryptSizes;

    // Decrypts as the built-in function does, in place, while noting how many bytes it was given.
    static Result RecordingDecrypt(void* buffer, uint32_t size)
    {
        g_DecryptSizes.push_back(size);
        return DefaultDecrypt(buffer, size);
    }

    // Notes the call, then fails without touching the buffer, so a test can tell a failed
    // decryption from one never attempted.
    static Result FailingDecrypt(void* buffer, uint32_t size)
    {
        g_DecryptSizes.push_back(size);
        return RESULT_UNKNOWN_ERROR;
    }

    TEST_P(ArchiveTest, DecryptionComesFirstAndIsReplaceable)
    {
        Loaded loaded;
        ASSERT_EQ(ARCHIVE_RESULT_OK, Load(Stem(), GetParam(), &loaded));
        uint32_t both = IndexOf("/both.bin");
        uint32_t encrypted = IndexOf("/encrypted.bin");
        uint32_t plain = IndexOf("/plain.txt");
        const EntryData* both_entry = Find(loaded.m_Container, both);
        ASSERT_NE(nullptr, both_entry);
        std::vector<uint8_t> buffer(GetEntrySize(both_entry));

        // Both flags: the stored (compressed) bytes are decrypted, then decoded.
        RegisterDecryptionFunction(RecordingDecrypt);
        // Cleared after registration and just before the read, so the list holds this read's calls
        // alone.
        g_DecryptSizes.clear();
        ASSERT_EQ(ARCHIVE_RESULT_OK, ReadArchiveEntry(loaded.m_Container, both_entry, buffer.data()));
        EXPECT_EQ(s_Contents[both], buffer);
        // One call with the compressed size proves the order: had decompression come first, the
        // function would have been given the entry's full size, and a second call would lengthen
        // the list.
        EXPECT_EQ(std::vector<uint32_t>{GetEntryCompressedSize(both_entry)}, g_DecryptSizes);

        // A failing function fails encrypted reads only.
        RegisterDecryptionFunction(FailingDecrypt);
        g_DecryptSizes.clear();
        const EntryData* encrypted_entry = Find(loaded.m_Container, encrypted);
        buffer.assign(GetEntrySize(encrypted_entry), 0);
        EXPECT_EQ(ARCHIVE_RESULT_DECRYPTION_ERROR, ReadArchiveEntry(loaded.m_Container, encrypted_entry, buffer.data()));
        buffer.assign(GetEntrySize(both_entry), 0);
        EXPECT_EQ(ARCHIVE_RESULT_DECRYPTION_ERROR, ReadArchiveEntry(loaded.m_Container, both_entry, buffer.data()));
        const EntryData* plain_entry = Find(loaded.m_Container, plain);
        buffer.assign(GetEntrySize(plain_entry), 0);
        EXPECT_EQ(ARCHIVE_RESULT_OK, ReadArchiveEntry(loaded.m_Container, plain_entry, buffer.data()));
        // Two calls for three reads: the encrypted entry and the one with both flags each made
        // one, and the plain entry never reached the function.
        EXPECT_EQ(2u, g_DecryptSizes.size());

        // Null puts the built-in key back.
        RegisterDecryptionFunction(0);
        buffer.assign(GetEntrySize(encrypted_entry), 0);
        ASSERT_EQ(ARCHIVE_RESULT_OK, ReadArchiveEntry(loaded.m_Container, encrypted_entry, buffer.data()));
        EXPECT_EQ(s_Contents[encrypted], buffer);
    }

    TEST_P(ArchiveTest, LookupsCompareOnlyTheHashLength)
    {
        Loaded loaded;
        ASSERT_EQ(ARCHIVE_RESULT_OK, Load(Stem(), GetParam(), &loaded));
        for (uint32_t i = 0; i < STANDARD_ENTRY_COUNT; ++i)
        {
            std::vector<uint8_t> hash = ContentHash(s_Contents[i]);
            // Index 20 is the first byte a 20-byte comparison leaves out, and XOR with 0xFF is
            // certain to change it. The lookup below must therefore still succeed.
            hash[SHA1_LENGTH] ^= 0xFF;   // byte 21 of the slot
            const EntryData* entry = 0;
            EXPECT_EQ(ARCHIVE_RESULT_OK, FindArchiveEntry(loaded.m_Container, hash.data(), SHA1_LENGTH, &entry));
            EXPECT_NE(nullptr, entry);
            // With a length of 21 the altered byte takes part, so the same hash no longer matches.
            // No entry is wanted here, hence the null output pointer.
            EXPECT_EQ(ARCHIVE_RESULT_NOT_FOUND, FindArchiveEntry(loaded.m_Container, hash.data(), SHA1_LENGTH + 1, 0));
            // Changes one bit of index 19, the last byte compared, to show that the comparison
            // runs right to the end of the 20 bytes.
            hash[SHA1_LENGTH - 1] ^= 0x01;
            EXPECT_EQ(ARCHIVE_RESULT_NOT_FOUND, FindArchiveEntry(loaded.m_Container, hash.data(), SHA1_LENGTH, 0));
        }
    }

    TEST_P(ArchiveTest, CorruptEntriesGiveResultsAndLogLines)
    {
        Loaded loaded;
        ASSERT_EQ(ARCHIVE_RESULT_OK, Load(Stem(), GetParam(), &loaded));
        uint32_t compressed = IndexOf("/compressed.bin");
        // A copy by value. The cases below change its size or offset and pass the changed copy to
        // the readers, leaving the loaded index intact.
        EntryData entry = *Find(loaded.m_Container, compressed);
        uint32_t size = GetEntrySize(&entry);
        std::vector<uint8_t> buffer(size + 16);

        // One byte short: the block does not fit.
        EntryData shorter = entry;
        // Entry fields are stored big-endian. Swapping bytes is its own inverse, so the function
        // that decodes a field also encodes one.
        shorter.m_ResourceSize = ConvertFromBigEndian32(size - 1);
        std::string errors = CaptureErrors([&] {
            EXPECT_EQ(ARCHIVE_RESULT_DECOMPRESSION_ERROR, ReadArchiveEntry(loaded.m_Container, &shorter, buffer.data()));
        });
        // The text ends in a minus sign because LZ4 reports a block that does not fit its output
        // as a negative count, whose exact value is not fixed here.
        EXPECT_NE(std::string::npos, errors.find("ERROR:RESOURCE: LZ4 decompression failed: result=2, expected size=" +
                                                 std::to_string(size - 1) + ", actual size=-")) << errors;

        // One byte long: the block decodes to less than the size promises.
        EntryData longer = entry;
        // The 16 spare bytes of the buffer cover the extra byte promised, so this tests the length
        // check and not an overrun.
        longer.m_ResourceSize = ConvertFromBigEndian32(size + 1);
        errors = CaptureErrors([&] {
            EXPECT_EQ(ARCHIVE_RESULT_DECOMPRESSION_ERROR, ReadArchiveEntry(loaded.m_Container, &longer, buffer.data()));
        });
        EXPECT_NE(std::string::npos, errors.find("LZ4 decompression failed")) << errors;

        // LZ4 makes at most 255 bytes of each stored byte: a larger size is a
        // corrupt entry, refused (logged) before anything is written. Its
        // readers would otherwise allocate up to 4 GiB for it.
        uint32_t stored = GetEntryCompressedSize(&entry);
        struct SizeCase
        {
            uint32_t      m_Size;
            ArchiveResult m_Result;
        };
        // The limit is the stored size times 255. With 100 stored bytes, 25500 passes the bound
        // and fails only in the decoder, while 25501 is refused beforehand. The two largest values
        // check that the bound holds near the top of the 32-bit range.
        const SizeCase sizes[] = {
            {stored * 255, ARCHIVE_RESULT_DECOMPRESSION_ERROR},   // possible, merely not this block's size
            {stored * 255 + 1, ARCHIVE_RESULT_FORMAT_ERROR},
            {0x80000001u, ARCHIVE_RESULT_FORMAT_ERROR},
            {0xFFFFFFFFu, ARCHIVE_RESULT_FORMAT_ERROR},
        };
        for (const SizeCase& c : sizes)
        {
            SCOPED_TRACE(c.m_Size);
            EntryData sized = entry;
            sized.m_ResourceSize = ConvertFromBigEndian32(c.m_Size);
            bool corrupt = c.m_Result == ARCHIVE_RESULT_FORMAT_ERROR;
            // Refused sizes get only 16 bytes, since nothing may be written for them; honouring
            // 0xFFFFFFFF would take almost 4 GiB. The possible size needs its full buffer, because
            // the decoder does run.
            std::vector<uint8_t> output(corrupt ? 16 : c.m_Size, 0xA5);
            errors = CaptureErrors([&] {
                // CheckArchiveEntry judges only whether the size is possible. It accepts the first
                // case, and the wrong size comes to light when the read decodes the block.
                EXPECT_EQ(corrupt ? ARCHIVE_RESULT_FORMAT_ERROR : ARCHIVE_RESULT_OK, CheckArchiveEntry(loaded.m_Container, &sized));
                EXPECT_EQ(c.m_Result, ReadArchiveEntry(loaded.m_Container, &sized, output.data()));
            });
            std::string line = std::to_string(stored) + " compressed bytes cannot decompress to " + std::to_string(c.m_Size) + " bytes";
            // Compares two bools, so the message must appear for impossible sizes and must be
            // absent for the possible one.
            EXPECT_EQ(corrupt, errors.find(line) != std::string::npos) << errors;
            if (corrupt)
            {
                EXPECT_EQ(std::vector<uint8_t>(16, 0xA5), output);
            }
        }

        // Stored bytes past the end of the data: a format error for whole and partial reads.
        EntryData outside = entry;
        uint64_t data_size = loaded.m_Container->m_ArchiveFileIndex->m_ResourceSize;
        // Starts the entry 10 bytes before the end of the data while its stored size stays
        // unchanged: with 5000 bytes of data it would begin at 4990 and run past the end. The word
        // is encoded in host order and then swapped to the stored form.
        outside.m_ResourceDataOffset = ConvertFromBigEndian64(EncodeEntryOffsetAndFlags(data_size - 10, ENTRY_FLAG_COMPRESSED));
        uint32_t read = 7;
        errors = CaptureErrors([&] {
            EXPECT_EQ(ARCHIVE_RESULT_FORMAT_ERROR, ReadArchiveEntry(loaded.m_Container, &outside, buffer.data()));
            // The 10 bytes asked for would fit in the data. The read must fail all the same,
            // because the entry's whole stored range is checked and not just the part requested.
            EXPECT_EQ(ARCHIVE_RESULT_FORMAT_ERROR, ReadArchiveEntryPartial(loaded.m_Container, &outside, 0, 10, buffer.data(), &read));
        });
        // It started at 7, so 0 shows that a failed partial read resets the count.
        EXPECT_EQ(0u, read);
        EXPECT_NE(std::string::npos, errors.find("lies outside the " + std::to_string(data_size) + " bytes of archive data")) << errors;
    }

    // Readers take a size of 0 as an empty resource without decoding: a
    // compressed entry may then store only the one token byte of an empty
    // block (or nothing), else its size was damaged and it is refused.
    TEST_P(ArchiveTest, CompressedEntryOfSizeZeroStoresAtMostAnEmptyBlock)
    {
        Loaded loaded;
        ASSERT_EQ(ARCHIVE_RESULT_OK, Load(Stem(), GetParam(), &loaded));
        EntryData entry = *Find(loaded.m_Container, IndexOf("/compressed.bin"));
        uint32_t stored = GetEntryCompressedSize(&entry);
        // Keeps the four cases below distinct and makes sure the last one is well above the single
        // byte allowed.
        ASSERT_GT(stored, 2u);
        const uint32_t cases[] = {0, 1, 2, stored};
        for (uint32_t c : cases)
        {
            SCOPED_TRACE(c);
            EntryData sized = entry;
            sized.m_ResourceSize = 0;
            sized.m_ResourceCompressedSize = ConvertFromBigEndian32(c);
            // 0 and 1 stored bytes are accepted for an empty resource; 2 and the real stored size
            // are refused.
            bool corrupt = c > 1;
            std::vector<uint8_t> output(16, 0xA5);
            std::string errors = CaptureErrors([&] {
                EXPECT_EQ(corrupt ? ARCHIVE_RESULT_FORMAT_ERROR : ARCHIVE_RESULT_OK, CheckArchiveEntry(loaded.m_Container, &sized));
                // Only refused sizes are read. For an accepted size the stored bytes still begin a
                // non-empty block, so a read would say nothing about real empty entries; the
                // archive built below covers those.
                if (corrupt)
                {
                    EXPECT_EQ(ARCHIVE_RESULT_FORMAT_ERROR, ReadArchiveEntry(loaded.m_Container, &sized, output.data()));
                }
            });
            std::string line = "is corrupt: " + std::to_string(c) + " compressed bytes cannot decompress to 0 bytes";
            EXPECT_EQ(corrupt, errors.find(line) != std::string::npos) << errors;
            EXPECT_EQ(std::vector<uint8_t>(16, 0xA5), output);
        }

        // What the tool stores for an empty file it compresses (and encrypts) reads back.
        TempDir dir;
        const FixtureEntry empty[] = {{"/empty.bin", "ce", 0, 1, true}};
        ASSERT_TRUE(BuildArchive(dir, empty, 1, "", 0));
        Loaded own;
        ASSERT_EQ(ARCHIVE_RESULT_OK, Load(dir / "game", GetParam(), &own));
        const EntryData* found = 0;
        // With no content, the key is the hash of zero bytes.
        ASSERT_EQ(ARCHIVE_RESULT_OK, FindArchiveEntry(own.m_Container, ContentHash({}).data(), SHA1_LENGTH, &found));
        EXPECT_EQ(ENTRY_FLAG_COMPRESSED | ENTRY_FLAG_ENCRYPTED, GetEntryFlags(found));
        EXPECT_EQ(0u, GetEntrySize(found));
        // An empty LZ4 block is a single token byte, so the stored size is 1 although the resource
        // size is 0.
        EXPECT_EQ(1u, GetEntryCompressedSize(found));
        uint8_t byte = 0xA5;
        EXPECT_EQ(ARCHIVE_RESULT_OK, CheckArchiveEntry(own.m_Container, found));
        EXPECT_EQ(ARCHIVE_RESULT_OK, ReadArchiveEntry(own.m_Container, found, &byte));
        // The byte keeps its fill value: reading an empty entry succeeds without writing to the
        // output.
        EXPECT_EQ(0xA5, byte);
    }

    TEST_P(ArchiveTest, DumpPrintsEveryEntry)
    {
        Loaded loaded;
        ASSERT_EQ(ARCHIVE_RESULT_OK, Load(Stem(), GetParam(), &loaded));
        std::string output = CaptureOutput([&] { DebugArchiveIndex(loaded.m_Container); });
        EXPECT_NE(std::string::npos, output.find("INFO:RESOURCE: HArchiveIndexContainer: ")) << output;
        // An in-memory index has a data record with an empty path.
        EXPECT_NE(std::string::npos, output.find(GetParam() ? "  \n" : "  " + Stem() + ".arci\n")) << output;
        size_t lines = 0;
        // Counts the marker's occurrences, resuming one character after each hit so the same one
        // is not found again.
        for (size_t at = output.find("entry: off: "); at != std::string::npos; at = output.find("entry: off: ", at + 1))
            ++lines;
        EXPECT_EQ(STANDARD_ENTRY_COUNT, lines);
        // The plain entry of 1000 bytes: flags 0, neither encrypted nor live-update.
        EXPECT_NE(std::string::npos, output.find("  sz: 1000  csz: 1000 flags:  0 encr: 0 lu: 0 hash: ")) << output;
    }

    // ------------------------------------------------------ damaged indexes

    TEST(ArchiveIndex, DamagedArchivesFailWithResultsAndLogLines)
    {
        struct Case
        {
            const char*   m_Break;
            ArchiveResult m_FileResult;
            Result        m_LoadResult;     // LoadArchive's translation
            ArchiveResult m_MemoryResult;
            // Text the file load must log, or 0 where no particular wording is required.
            const char*   m_Line;
        };
        // The same damage can give different results by route. An index cut to 40 bytes, less than
        // the 48 in front of its tables, is a failed read from a file but a malformed buffer in
        // memory. LoadArchive in turn reports the I/O error as RESULT_RESOURCE_NOT_FOUND.
        static const Case CASES[] = {
            {"index-version", ARCHIVE_RESULT_VERSION_MISMATCH, RESULT_VERSION_MISMATCH, ARCHIVE_RESULT_VERSION_MISMATCH,
             "ERROR:RESOURCE: Archive version differs. Expected 6, but it was 5"},
            {"index-short", ARCHIVE_RESULT_IO_ERROR, RESULT_RESOURCE_NOT_FOUND, ARCHIVE_RESULT_FORMAT_ERROR, "is truncated: 40 bytes"},
            {"index-truncated", ARCHIVE_RESULT_IO_ERROR, RESULT_RESOURCE_NOT_FOUND, ARCHIVE_RESULT_FORMAT_ERROR, "do not fit its"},
            {"index-count", ARCHIVE_RESULT_IO_ERROR, RESULT_RESOURCE_NOT_FOUND, ARCHIVE_RESULT_FORMAT_ERROR, "do not fit its"},
            {"entry-offset", ARCHIVE_RESULT_FORMAT_ERROR, RESULT_FORMAT_ERROR, ARCHIVE_RESULT_FORMAT_ERROR, "bytes of archive data"},
            {"data-truncated", ARCHIVE_RESULT_FORMAT_ERROR, RESULT_FORMAT_ERROR, ARCHIVE_RESULT_FORMAT_ERROR, "bytes of archive data"},
            {"data-missing", ARCHIVE_RESULT_IO_ERROR, RESULT_RESOURCE_NOT_FOUND, ARCHIVE_RESULT_FORMAT_ERROR, 0},
        };
        for (const Case& c : CASES)
        {
            SCOPED_TRACE(c.m_Break);
            TempDir dir;
            ASSERT_TRUE(BuildArchive(dir, STANDARD_ENTRIES, STANDARD_ENTRY_COUNT, std::string("--break ") + c.m_Break, 0));
            std::string stem = dir / "game";

            // Taken after the archive is built and before it is loaded. The second count runs
            // while from_file is still alive, so a handle left open by the failed load shows up.
            int open_files = CountOpenFiles();
            Loaded from_file;
            std::string errors = CaptureErrors([&] { EXPECT_EQ(c.m_FileResult, Load(stem, false, &from_file)); });
            EXPECT_EQ(nullptr, from_file.m_Container);
            EXPECT_EQ(open_files, CountOpenFiles());
            if (c.m_Line)
            {
                EXPECT_NE(std::string::npos, errors.find(c.m_Line)) << errors;
            }

            // A non-null marker that is never dereferenced. Finding null afterwards proves that
            // the failed load cleared both outputs and did not just leave them alone.
            HArchiveIndexContainer container = (HArchiveIndexContainer)1;
            void* user = (void*)1;
            CaptureErrors([&] {
                EXPECT_EQ(c.m_LoadResult, LoadArchive((stem + ".arci").c_str(), (stem + ".arcd").c_str(), &container, &user));
            });
            EXPECT_EQ(nullptr, container);
            EXPECT_EQ(nullptr, user);

            Loaded from_memory;
            errors = CaptureErrors([&] { EXPECT_EQ(c.m_MemoryResult, Load(stem, true, &from_memory)); });
            EXPECT_EQ(nullptr, from_memory.m_Manifest.m_ArchiveIndex);
            // The expected wording belongs to the file route, so the in-memory load need only log
            // something.
            EXPECT_FALSE(errors.empty());
        }
    }

    TEST(ArchiveIndex, FlippedDataBitsNeverCrashAReader)
    {
        TempDir dir;
        std::vector<std::vector<uint8_t>> contents;
        ASSERT_TRUE(BuildArchive(dir, STANDARD_ENTRIES, STANDARD_ENTRY_COUNT, "--break data-bitflip", &contents));
        for (bool in_memory : {false, true})
        {
            Loaded loaded;
            // Loading must succeed, as the damage lies in the entry data and not in the index; it
            // can only show once entries are read.
            ASSERT_EQ(ARCHIVE_RESULT_OK, Load(dir / "game", in_memory, &loaded));
            uint32_t intact = 0;
            for (uint32_t i = 0; i < STANDARD_ENTRY_COUNT; ++i)
            {
                const EntryData* entry = 0;
                ASSERT_EQ(ARCHIVE_RESULT_OK, FindArchiveEntry(loaded.m_Container, ContentHash(contents[i]).data(), SHA1_LENGTH, &entry));
                std::vector<uint8_t> buffer(GetEntrySize(entry));
                ArchiveResult result = ARCHIVE_RESULT_OK;
                CaptureErrors([&] { result = ReadArchiveEntry(loaded.m_Container, entry, buffer.data()); });
                // A flipped byte in an entry stored uncompressed goes unnoticed and reads as OK
                // with different content. In a compressed one the decoder may report an error.
                // Both are acceptable here.
                EXPECT_TRUE(result == ARCHIVE_RESULT_OK || result == ARCHIVE_RESULT_DECOMPRESSION_ERROR) << result;
                // Adds 1 only if the read succeeded and the bytes match, so damage that the reader
                // does not report is still counted as damage.
                intact += result == ARCHIVE_RESULT_OK && buffer == contents[i];
            }
            // Exactly one entry holds the flipped byte.
            EXPECT_EQ(STANDARD_ENTRY_COUNT - 1, intact);
        }
    }

    TEST(ArchiveIndex, EmptyIndexLoadsAndFindsNothing)
    {
        TempDir dir;
        ASSERT_TRUE(BuildArchive(dir, 0, 0, "", 0));
        for (bool in_memory : {false, true})
        {
            Loaded loaded;
            ASSERT_EQ(ARCHIVE_RESULT_OK, Load(dir / "game", in_memory, &loaded));
            EXPECT_EQ(0u, GetEntryCount(loaded.m_Container->m_ArchiveIndex));
            // All zeros and then all 0xFF are the lowest and highest possible hashes, so a lookup
            // is tried at both ends of the order, the second with the full 64 bytes.
            uint8_t hash[64] = {};
            EXPECT_EQ(ARCHIVE_RESULT_NOT_FOUND, FindArchiveEntry(loaded.m_Container, hash, SHA1_LENGTH, 0));
            memset(hash, 0xFF, sizeof(hash));
            EXPECT_EQ(ARCHIVE_RESULT_NOT_FOUND, FindArchiveEntry(loaded.m_Container, hash, 64, 0));
        }
    }

    TEST(ArchiveIndex, MissingIndexFileIsAnIoError)
    {
        TempDir dir;
        HArchiveIndexContainer container = (HArchiveIndexContainer)1;
        EXPECT_EQ(ARCHIVE_RESULT_IO_ERROR, LoadArchiveIndex((dir / "none.arci").c_str(), (dir / "none.arcd").c_str(), &container));
        EXPECT_EQ(nullptr, container);
        // The same failure through LoadArchive comes back translated. The last argument is null
        // because no user pointer is wanted.
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, LoadArchive((dir / "none.arci").c_str(), (dir / "none.arcd").c_str(), &container, 0));
    }

    TEST(ArchiveIndex, HeaderAndEntryWords)
    {
        ArchiveIndex header;
        // Filled with a non-zero pattern first, so any header byte the initialiser leaves unset
        // fails the comparison below.
        memset(&header, 0xCC, sizeof(header));
        InitArchiveIndexHeader(&header);
        const uint8_t* bytes = (const uint8_t*)&header;
        for (uint32_t i = 0; i < ARCHIVE_HEADER_SIZE; ++i)
        {
            // Each offset is a four-byte big-endian field, so 48 sits in its last byte: index 23
            // for the field at 20 to 23, index 27 for the one at 24 to 27.
            uint8_t expected = (i == 23 || i == 27) ? 48 : 0;   // both table offsets, big-endian
            EXPECT_EQ(expected, bytes[i]) << i;
        }
        EXPECT_EQ(0u, GetEntryCount(&header));
        EXPECT_EQ(48u, GetEntryDataOffset(&header));
        EXPECT_EQ(48u, GetHashDataOffset(&header));

        struct Case { uint64_t m_Offset; uint32_t m_Flags; };
        // The word holds 60 bits of offset and 4 bits of flags. The third case fills both to their
        // maximum. The fourth has an offset one past the maximum, which must wrap to 0 without
        // disturbing the flags.
        static const Case CASES[] = {{0, 0}, {1234, ENTRY_FLAG_COMPRESSED}, {(1ull << 60) - 1, 15}, {1ull << 60, ENTRY_FLAG_ENCRYPTED}};
        for (const Case& c : CASES)
        {
            uint64_t word = EncodeEntryOffsetAndFlags(c.m_Offset, c.m_Flags);
            uint64_t offset = 0;
            uint32_t flags = 0;
            DecodeEntryOffsetAndFlags(ConvertFromBigEndian64(word), &offset, &flags);   // as stored: big-endian
            EXPECT_EQ(c.m_Offset & ((1ull << 60) - 1), offset);
            EXPECT_EQ(c.m_Flags, flags);
        }
        EXPECT_EQ(0x01020304u, ConvertFromBigEndian32(0x04030201u));
    }

    TEST(ArchiveIndex, ReplacedHeaderIsUsedInPlaceAndChecked)
    {
        TempDir dir;
        std::vector<std::vector<uint8_t>> contents;
        ASSERT_TRUE(BuildArchive(dir, STANDARD_ENTRIES, STANDARD_ENTRY_COUNT, "", &contents));
        Loaded loaded;
        ASSERT_EQ(ARCHIVE_RESULT_OK, Load(dir / "game", false, &loaded));
        // Becomes the container's index further down, so it must not be resized or freed while
        // lookups still use it.
        std::vector<uint8_t> image = ReadFile(dir / "game.arci");

        // Too small for its own tables: refused, the container keeps its tables.
        CaptureErrors([&] {
            EXPECT_EQ(ARCHIVE_RESULT_FORMAT_ERROR,
                      SetArchiveIndexHeader(loaded.m_Container, (ArchiveIndex*)image.data(), (uint32_t)image.size() - 1, true));
            // 20 bytes do not even hold the header, so this must be refused before the table
            // offsets matter; the call above has a whole header but lacks the last byte of its
            // tables.
            EXPECT_EQ(ARCHIVE_RESULT_FORMAT_ERROR, SetArchiveIndexHeader(loaded.m_Container, (ArchiveIndex*)image.data(), 20, true));
        });
        EXPECT_NE(nullptr, loaded.m_Container->m_ArchiveFileIndex->m_Hashes);

        ASSERT_EQ(ARCHIVE_RESULT_OK, SetArchiveIndexHeader(loaded.m_Container, (ArchiveIndex*)image.data(), (uint32_t)image.size(), true));
        // The container's own hash table is gone, and hashes now come from the supplied header.
        EXPECT_EQ(nullptr, loaded.m_Container->m_ArchiveFileIndex->m_Hashes);
        // Equal pointers, not equal bytes: this shows that the table is used where it lies in the
        // image and was not copied.
        EXPECT_EQ(image.data() + GetHashDataOffset((ArchiveIndex*)image.data()), GetHashes(loaded.m_Container));
        const EntryData* entry = 0;
        // The lookup goes through the new header, while the entry's bytes still come from the data
        // file opened by the first load.
        ASSERT_EQ(ARCHIVE_RESULT_OK, FindArchiveEntry(loaded.m_Container, ContentHash(contents[1]).data(), SHA1_LENGTH, &entry));
        std::vector<uint8_t> buffer(GetEntrySize(entry));
        ASSERT_EQ(ARCHIVE_RESULT_OK, ReadArchiveEntry(loaded.m_Container, entry, buffer.data()));
        EXPECT_EQ(contents[1], buffer);
    }
}
