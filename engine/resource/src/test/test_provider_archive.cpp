/*
 * Builds small archives on disk and mounts them through the archive provider, from a URI or from
 * byte buffers, then checks sizes, whole reads, partial reads and the errors logged on failure.
 * The ProviderArchive fixture builds one archive for the suite, and its tests only read those
 * files; a test that needs damage patches a copy in memory or builds its own folder. A mount runs
 * from CreateMount, or from MountArchiveFromMemory followed by CreateMountFromProviderData,
 * through the reads to UnmountArchive. Lookups take a path together with its 64-bit hash.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qesdk/resource/manifest.h>
#include <qesdk/resource/provider_archive.h>
#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/hash.h>

#include "manifest_ydf.h"
#include "resource/providers/provider_private.h"
#include "test_resource_helpers.h"

namespace
{
    using namespace qeResource;
    using namespace qeResourceTest;

    // The standard entries plus one resource listed in the manifest only.
    class ProviderArchive : public testing::Test
    {
    protected:
        // Holds game.qeanifest (the manifest), game.arci (the index) and game.arcd (the data).
        // Shared by the suite, so tests must not write into it.
        static TempDir* s_Dir;
        // The expected bytes, in the order of STANDARD_ENTRIES: s_Contents[i] belongs to
        // STANDARD_ENTRIES[i]. Tests rely on fixed places too: 0 is /plain.txt and 1 is
        // /compressed.bin.
        static std::vector<std::vector<uint8_t>> s_Contents;

        static void SetUpTestSuite()
        {
            s_Dir = new TempDir();
            // The vector is static and outlives a suite run, so it is emptied before the build
            // fills it again.
            s_Contents.clear();
            ASSERT_TRUE(BuildArchive(*s_Dir, STANDARD_ENTRIES, STANDARD_ENTRY_COUNT,
                                     "--add /excluded.txt - text:elsewhere --exclude /excluded.txt", &s_Contents));
        }

        static void TearDownTestSuite()
        {
            delete s_Dir;
            s_Dir = 0;
        }

        // Checks the result with EXPECT, since gtest's ASSERT macros can't be used in a function
        // that returns a value. The test goes on after a mismatch, so callers that use the archive
        // must check it for null first.
        static Archive* Mount(const std::string& uri_text, ProviderResult expected = PROVIDER_RESULT_OK)
        {
            qeURI::Parts uri;
            qeURI::Parse(uri_text.c_str(), &uri);
            Archive* archive = 0;
            EXPECT_EQ(expected, CreateMount(&g_ArchiveProviderType, &uri, 0, &archive)) << uri_text;
            return archive;
        }

        // Every standard resource reads back through the mount, whole and in part.
        static void ExpectAllResources(Archive* archive)
        {
            for (uint32_t i = 0; i < STANDARD_ENTRY_COUNT; ++i)
            {
                const char* path = STANDARD_ENTRIES[i].m_Url;
                SCOPED_TRACE(path);
                // The provider takes the hash from its caller; it has to be made of the same path
                // string that is passed beside it.
                uint64_t hash = qeHashString64(path);
                uint32_t size = 0;
                ASSERT_EQ(PROVIDER_RESULT_OK, GetArchiveFileSize(archive, hash, path, &size));
                EXPECT_EQ(s_Contents[i].size(), size);
                // The buffer is sized by the size query, the way a reader would do it. A wrong
                // size therefore shows up in the check above as well as in the read.
                std::vector<uint8_t> buffer(size);
                ASSERT_EQ(PROVIDER_RESULT_OK, ReadArchiveFile(archive, hash, path, buffer.data(), size));
                EXPECT_EQ(s_Contents[i], buffer);
            }
            const char* plain = "/plain.txt";
            std::vector<uint8_t> part(100);
            uint32_t read = 0;
            // Asks for 100 bytes at offset 990 of a 1000-byte file: only 1000 - 990 = 10 are left,
            // so the read succeeds and reports 10. A short read at the end is not an error.
            ASSERT_EQ(PROVIDER_RESULT_OK, ReadArchiveFilePartial(archive, qeHashString64(plain), plain, 990, 100, part.data(), &read));
            ASSERT_EQ(10u, read);
            EXPECT_TRUE(std::equal(part.begin(), part.begin() + 10, s_Contents[0].begin() + 990));
        }
    };

    TempDir* ProviderArchive::s_Dir = 0;
    std::vector<std::vector<uint8_t>> ProviderArchive::s_Contents;

    TEST_F(ProviderArchive, MountsTheManifestAndTheFilesBesideIt)
    {
        struct Case { std::string m_Uri; };
        const Case cases[] = {
            {"archive:" + (*s_Dir / "game.qeanifest")},
            {"qeanif:" + (*s_Dir / "game.qeanifest")},
            {"archive:" + (*s_Dir / "game")},   // the stem itself
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Uri);
            Archive* archive = Mount(c.m_Uri);
            ASSERT_NE(nullptr, archive);
            ExpectAllResources(archive);

            HManifest manifest = 0;
            ASSERT_EQ(PROVIDER_RESULT_OK, GetArchiveManifest(archive, &manifest));
            ASSERT_NE(nullptr, manifest);
            // The mount hangs the loaded archive index on the manifest, so this one handle leads
            // to both.
            EXPECT_NE(nullptr, manifest->m_ArchiveIndex);
            // The extra one is /excluded.txt: excluding a resource keeps it out of the archive but
            // leaves it listed in the manifest.
            EXPECT_EQ(STANDARD_ENTRY_COUNT + 1, manifest->m_YDFData->m_Resources.m_Count);
            EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
        }
    }

    TEST_F(ProviderArchive, MissingResourcesAndSmallBuffers)
    {
        Archive* archive = Mount("archive:" + (*s_Dir / "game.qeanifest"));
        ASSERT_NE(nullptr, archive);
        // Far more than the 1000 bytes of /plain.txt, so that a refusal below comes from the
        // lookup or from the size passed in, not from a lack of memory.
        std::vector<uint8_t> buffer(20000);
        uint32_t size = 0;
        uint32_t read = 0;
        // Listed but excluded from the archive, and not listed at all: both missing.
        for (const char* path : {"/excluded.txt", "/unknown.txt"})
        {
            uint64_t hash = qeHashString64(path);
            EXPECT_EQ(PROVIDER_RESULT_NOT_FOUND, GetArchiveFileSize(archive, hash, path, &size)) << path;
            EXPECT_EQ(PROVIDER_RESULT_NOT_FOUND, ReadArchiveFile(archive, hash, path, buffer.data(), 20000)) << path;
            EXPECT_EQ(PROVIDER_RESULT_NOT_FOUND, ReadArchiveFilePartial(archive, hash, path, 0, 10, buffer.data(), &read)) << path;
        }
        // The plain resource has 1000 bytes.
        const char* plain = "/plain.txt";
        // One byte too few is refused as INVALID rather than filled with a truncated file; exactly
        // 1000 is enough.
        EXPECT_EQ(PROVIDER_RESULT_INVALID, ReadArchiveFile(archive, qeHashString64(plain), plain, buffer.data(), 999));
        EXPECT_EQ(PROVIDER_RESULT_OK, ReadArchiveFile(archive, qeHashString64(plain), plain, buffer.data(), 1000));
        // Failing reads of a listed resource are I/O errors.
        RegisterDecryptionFunction([](void*, uint32_t) { return RESULT_UNKNOWN_ERROR; });
        const char* encrypted = "/encrypted.bin";
        EXPECT_EQ(PROVIDER_RESULT_IO_ERROR, ReadArchiveFile(archive, qeHashString64(encrypted), encrypted, buffer.data(), 20000));
        // The registration names no archive, so it would outlast this test and make later reads of
        // /encrypted.bin fail. It has to be taken back before the next test runs.
        RegisterDecryptionFunction(0);
        EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
    }

    TEST_F(ProviderArchive, RefusesOtherSchemesAndExtensions)
    {
        // The first two are near misses, one letter more than "qeanif" and one less than
        // "archive", so a comparison by prefix would let one of them through.
        for (const char* scheme : {"qeanifx:", "archiv:", "file:", "zip:"})
        {
            qeURI::Parts uri;
            qeURI::Parse((scheme + (*s_Dir / "game.qeanifest")).c_str(), &uri);
            EXPECT_FALSE(CanMount(&g_ArchiveProviderType, &uri)) << scheme;
            // A non-null start value: the null check below then proves that a refused CreateMount
            // clears the output itself.
            Archive* archive = (Archive*)1;
            EXPECT_EQ(PROVIDER_RESULT_NOT_SUPPORTED, CreateMount(&g_ArchiveProviderType, &uri, 0, &archive)) << scheme;
            EXPECT_EQ(nullptr, archive);
            // Passing false as the optional last argument doesn't change the refusal.
            EXPECT_EQ(PROVIDER_RESULT_NOT_SUPPORTED, CreateMount(&g_ArchiveProviderType, &uri, 0, &archive, false)) << scheme;
        }

        // Only an exact ".qeanifest" is cut: this looks for "game.qeanifest2.qeanifest".
        std::string errors = CaptureErrors([&] { Mount("archive:" + (*s_Dir / "game.qeanifest2"), PROVIDER_RESULT_INVALID); });
        EXPECT_NE(std::string::npos, errors.find("game.qeanifest2.qeanifest")) << errors;
    }

    // Builds a fresh archive for each kind of damage, so it needs no fixture. Damage to the index
    // or data gives ERROR_UNKNOWN and damage to the manifest gives INVALID, so the result tells
    // which side failed.
    TEST(ProviderArchiveDamage, FailedMountsLeaveNothingOpen)
    {
        struct Case { const char* m_Break; ProviderResult m_Result; const char* m_Line; };
        static const Case CASES[] = {
            {"data-missing", PROVIDER_RESULT_ERROR_UNKNOWN, "ERROR:RESOURCE: File doesn\u2019t exist or can\u2019t be read: "},
            {"index-version", PROVIDER_RESULT_ERROR_UNKNOWN, ": VERSION_MISMATCH"},
            {"index-truncated", PROVIDER_RESULT_ERROR_UNKNOWN, ": RESOURCE_NOT_FOUND"},
            {"entry-offset", PROVIDER_RESULT_ERROR_UNKNOWN, ": FORMAT_ERROR"},
            {"manifest-version", PROVIDER_RESULT_INVALID, "Manifest file version mismatch (expected '5', actual '4')"},
            {"manifest-truncated", PROVIDER_RESULT_INVALID, "Failed to parse Manifest ("},
        };
        for (const Case& c : CASES)
        {
            SCOPED_TRACE(c.m_Break);
            TempDir dir;
            ASSERT_TRUE(BuildArchive(dir, STANDARD_ENTRIES, STANDARD_ENTRY_COUNT, std::string("--break ") + c.m_Break, 0));
            // Counted after the build and before the mount, so that the comparison below sees only
            // handles the failed mount left open.
            int open_files = CountOpenFiles();
            qeURI::Parts uri;
            qeURI::Parse(("archive:" + (dir / "game.qeanifest")).c_str(), &uri);
            Archive* archive = (Archive*)1;
            std::string errors = CaptureErrors([&] { EXPECT_EQ(c.m_Result, CreateMount(&g_ArchiveProviderType, &uri, 0, &archive)); });
            EXPECT_EQ(nullptr, archive);
            EXPECT_EQ(open_files, CountOpenFiles());
            EXPECT_NE(std::string::npos, errors.find(c.m_Line)) << errors;
            // A missing data file is reported by its own path. The message that names both files
            // is checked for the other index and data failures below.
            if (strcmp(c.m_Break, "data-missing") == 0)
            {
                EXPECT_NE(std::string::npos, errors.find(dir / "game.arcd")) << errors;
            }
            if (c.m_Result == PROVIDER_RESULT_ERROR_UNKNOWN && strcmp(c.m_Break, "data-missing") != 0)
            {
                // The reason that follows the last colon, such as FORMAT_ERROR, is what m_Line
                // looks for above.
                EXPECT_NE(std::string::npos, errors.find("Failed to mount archive from '" + (dir / "game.arci") + "' and '" +
                                                         (dir / "game.arcd") + "': ")) << errors;
            }
        }
    }

    TEST_F(ProviderArchive, MountsFromMemory)
    {
        std::vector<uint8_t> manifest = ReadFile(*s_Dir / "game.qeanifest");
        std::vector<uint8_t> index = ReadFile(*s_Dir / "game.arci");
        std::vector<uint8_t> data = ReadFile(*s_Dir / "game.arcd");
        // Mounting from memory takes two steps: this opaque pointer is filled from the three
        // buffers, then turned into an archive that reads and unmounts like one from a URI.
        void* provider_data = 0;
        ASSERT_EQ(PROVIDER_RESULT_OK, MountArchiveFromMemory(manifest.data(), (uint32_t)manifest.size(), index.data(), (uint32_t)index.size(),
                                                             data.data(), (uint32_t)data.size(), &provider_data));
        Archive* archive = 0;
        ASSERT_EQ(PROVIDER_RESULT_OK, CreateMountFromProviderData(&g_ArchiveProviderType, provider_data, &archive));
        ExpectAllResources(archive);
        EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
        // The buffers stay the caller's.
        EXPECT_EQ(ReadFile(*s_Dir / "game.arci"), index);

        // An undecodable manifest, then an index that is no index.
        std::string errors = CaptureErrors([&] {
            // Three bytes can't hold the manifest. provider_data still has the value from the
            // first mount, so the null check afterwards shows that a failure resets it.
            EXPECT_EQ(PROVIDER_RESULT_INVALID, MountArchiveFromMemory(manifest.data(), 3, index.data(), (uint32_t)index.size(),
                                                                      data.data(), (uint32_t)data.size(), &provider_data));
        });
        EXPECT_EQ(nullptr, provider_data);
        EXPECT_NE(std::string::npos, errors.find("ERROR:RESOURCE: Failed to load manifest in-memory, result: ")) << errors;
        CaptureErrors([&] {
            // The manifest is whole this time and only the first 47 bytes of the index are passed.
            // That gives IO_ERROR, where the broken manifest gave INVALID.
            EXPECT_EQ(PROVIDER_RESULT_IO_ERROR, MountArchiveFromMemory(manifest.data(), (uint32_t)manifest.size(), index.data(), 47,
                                                                       data.data(), (uint32_t)data.size(), &provider_data));
        });
        EXPECT_EQ(nullptr, provider_data);
    }

    // The size query is what readers allocate by: an entry whose size LZ4
    // cannot make of its stored bytes fails there, as an I/O error.
    TEST_F(ProviderArchive, ImpossibleSizeOfACompressedEntryFailsTheSizeQuery)
    {
        std::vector<uint8_t> manifest = ReadFile(*s_Dir / "game.qeanifest");
        std::vector<uint8_t> index = ReadFile(*s_Dir / "game.arci");
        std::vector<uint8_t> data = ReadFile(*s_Dir / "game.arcd");
        const char* path = "/compressed.bin";
        uint64_t hash = qeHashString64(path);

        // The entry of /compressed.bin, patched in place in the index bytes.
        Manifest probe = {};
        // A throwaway load, used only to find where the entry lies in the index bytes.
        ASSERT_EQ(ARCHIVE_RESULT_OK, LoadArchiveIndexFromBuffer(index.data(), (uint32_t)index.size(), true, data.data(),
                                                                (uint32_t)data.size(), true, &probe));
        const EntryData* found = 0;
        // Index entries are found by the hash of their content, 20 bytes long, not by path;
        // s_Contents[1] holds the bytes of /compressed.bin.
        ASSERT_EQ(ARCHIVE_RESULT_OK, FindArchiveEntry(probe.m_ArchiveIndex, ContentHash(s_Contents[1]).data(), 20, &found));
        // The entry must point into the index vector itself: it is written to after the probe is
        // deleted, and the mounts below see the change only because they read the same bytes.
        // Don't resize or replace index before the loop ends.
        EntryData* entry = const_cast<EntryData*>(found);
        uint32_t stored = GetEntryCompressedSize(entry);
        DeleteArchive(&probe.m_ArchiveIndex);

        struct Case
        {
            uint32_t       m_Size;
            ProviderResult m_Result;
        };
        // LZ4 can expand its input at most about 255 times, which sets the limit. With 100 stored
        // bytes, 25500 would still be accepted and 25501 refused.
        const Case cases[] = {
            {stored * 255, PROVIDER_RESULT_OK},
            {stored * 255 + 1, PROVIDER_RESULT_IO_ERROR},
            {0xFFFFFFFFu, PROVIDER_RESULT_IO_ERROR},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Size);
            // The index keeps its numbers big-endian. Swapping bytes is its own inverse, so the
            // function that reads such a number also makes one to store.
            entry->m_ResourceSize = ConvertFromBigEndian32(c.m_Size);
            void* provider_data = 0;
            // Mounting succeeds for the impossible sizes too: the check is made when the size is
            // asked for. Each case mounts anew after its patch.
            ASSERT_EQ(PROVIDER_RESULT_OK, MountArchiveFromMemory(manifest.data(), (uint32_t)manifest.size(), index.data(),
                                                                 (uint32_t)index.size(), data.data(), (uint32_t)data.size(),
                                                                 &provider_data));
            Archive* archive = 0;
            ASSERT_EQ(PROVIDER_RESULT_OK, CreateMountFromProviderData(&g_ArchiveProviderType, provider_data, &archive));
            uint32_t size = 0;
            std::string errors = CaptureErrors([&] { EXPECT_EQ(c.m_Result, GetArchiveFileSize(archive, hash, path, &size)); });
            if (c.m_Result == PROVIDER_RESULT_OK)
            {
                // Only the size is compared. The stored bytes still decompress to the original
                // length, so the patched entry isn't read.
                EXPECT_EQ(c.m_Size, size);
            }
            else
            {
                EXPECT_EQ(0u, size);
                EXPECT_NE(std::string::npos, errors.find("is corrupt: " + std::to_string(stored) + " compressed bytes cannot decompress to " +
                                                         std::to_string(c.m_Size) + " bytes")) << errors;
            }
            EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
        }
    }

    TEST_F(ProviderArchive, LaterManifestEntryWithTheSameHashWins)
    {
        // Give the second resource the path hash of the first, in a manifest made here.
        std::vector<uint8_t> bytes = ReadFile(*s_Dir / "game.qeanifest");
        HManifest manifest = 0;
        ASSERT_EQ(RESULT_OK, LoadManifestFromBuffer(bytes.data(), (uint32_t)bytes.size(), &manifest));
        qeYDF::Repeated<qeResourceYDF::ResourceEntry>& resources = manifest->m_YDFData->m_Resources;
        // Two neighbours that are both in the archive (the order stays sorted).
        uint32_t first = 0;
        // ORing the flags skips a pair if either of its entries is excluded; an excluded one has
        // no data in the archive to be found.
        while (first + 1 < resources.m_Count &&
               ((resources[first].m_Flags | resources[first + 1].m_Flags) & qeResourceYDF::EXCLUDED))
            ++first;
        ASSERT_LT(first + 1, resources.m_Count);
        uint64_t shared = resources[first].m_UrlHash;
        // The entries are sorted by hash, and lowering the second to its left neighbour's value
        // gives two equal keys in a row, which keeps that order.
        resources[first + 1].m_UrlHash = shared;
        const char* winner = resources[first + 1].m_Url;
        // With equal sizes the query below couldn't tell which of the two entries had answered.
        ASSERT_NE(resources[first].m_Size, resources[first + 1].m_Size);

        qeArray<uint8_t> data;
        // A manifest file is a message within a message: the resource list is saved first, and its
        // bytes become the data field of the outer message, which is saved next.
        ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::SaveMessageToArray(manifest->m_YDFData, data));
        // The outer message only points at these bytes, so data must stay alive and unchanged
        // until the second save is done.
        manifest->m_YDF->m_Data.m_Data = data.Begin();
        manifest->m_YDF->m_Data.m_Count = data.Size();
        qeArray<uint8_t> file;
        ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::SaveMessageToArray(manifest->m_YDF, file));

        std::vector<uint8_t> index = ReadFile(*s_Dir / "game.arci");
        std::vector<uint8_t> archive_data = ReadFile(*s_Dir / "game.arcd");
        void* provider_data = 0;
        ASSERT_EQ(PROVIDER_RESULT_OK, MountArchiveFromMemory(file.Begin(), file.Size(), index.data(), (uint32_t)index.size(),
                                                             archive_data.data(), (uint32_t)archive_data.size(), &provider_data));
        Archive* archive = 0;
        ASSERT_EQ(PROVIDER_RESULT_OK, CreateMountFromProviderData(&g_ArchiveProviderType, provider_data, &archive));
        uint32_t size = 0;
        ASSERT_EQ(PROVIDER_RESULT_OK, GetArchiveFileSize(archive, shared, "", &size));
        // Both entries now answer to the shared hash, so the size shows which one the lookup
        // chose.
        EXPECT_EQ(resources[first + 1].m_Size, size) << winner;
        EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
        // Comes last because resources and winner refer to memory reached through this manifest.
        DeleteManifest(manifest);
    }

    TEST_F(ProviderArchive, LoadsTheIndexAloneFromAUri)
    {
        qeURI::Parts uri;
        qeURI::Parse(("archive:" + (*s_Dir / "game")).c_str(), &uri);
        HArchiveIndexContainer container = 0;
        ASSERT_EQ(PROVIDER_RESULT_OK, LoadArchiveFromUri(&uri, &container));
        // One less than the manifest's count in the mount test: the index has no entry for
        // /excluded.txt.
        EXPECT_EQ(STANDARD_ENTRY_COUNT, GetEntryCount(container->m_ArchiveIndex));
        DeleteArchive(&container);
        EXPECT_EQ(nullptr, container);

        qeURI::Parse(("archive:" + (*s_Dir / "nothing")).c_str(), &uri);
        // There are no files with this stem. The container was nulled by DeleteArchive, and the
        // failed load must leave it so.
        CaptureErrors([&] { EXPECT_EQ(PROVIDER_RESULT_ERROR_UNKNOWN, LoadArchiveFromUri(&uri, &container)); });
        EXPECT_EQ(nullptr, container);
    }
}
