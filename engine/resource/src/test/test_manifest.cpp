/*
 * Checks how archive manifests are loaded, searched, stored and dumped, and how the hash helpers
 * compute, compare and print digests. The ManifestTest cases share one archive, built once for the
 * suite and only read; each loads its own manifest from it and deletes it at the end. The cases
 * outside that fixture build small archives of their own, some damaged on purpose, or need no
 * files. Failures are checked by result code and mostly also by the logged line, which is captured
 * around the call.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include <qesdk/resource/manifest.h>
#include <qesdk/ylib/hash.h>

#include "manifest_ydf.h"
#include "test_resource_helpers.h"

namespace
{
    using namespace qeResource;
    using namespace qeResourceTest;
    using qeResourceYDF::ResourceEntry;

    // Two lower-case digits per byte, so a 20-byte digest gives 40 characters.
    static std::string Hex(const uint8_t* bytes, uint32_t count)
    {
        std::string text;
        // Room for two digits and the terminator that snprintf writes.
        char pair[3];
        for (uint32_t i = 0; i < count; ++i)
        {
            snprintf(pair, sizeof(pair), "%02x", bytes[i]);
            text += pair;
        }
        return text;
    }

    // The standard entries, one excluded resource and two dependants.
    class ManifestTest : public testing::Test
    {
    protected:
        // Shared by the whole suite, so tests must not change files in it; those that write use a
        // TempDir of their own.
        static TempDir* s_Dir;

        // Runs once before the first test of the suite, which saves building the archive for each
        // test.
        static void SetUpTestSuite()
        {
            s_Dir = new TempDir();
            // The extra entry makes the manifest one longer than STANDARD_ENTRIES. Each --depends
            // pair names a resource and then one that depends on it, which gives /plain.txt two
            // dependants.
            ASSERT_TRUE(BuildArchive(*s_Dir, STANDARD_ENTRIES, STANDARD_ENTRY_COUNT,
                                     "--add /excluded.txt - text:elsewhere --exclude /excluded.txt"
                                     " --depends /plain.txt /both.bin --depends /plain.txt /noise.bin --project mygame", 0));
        }

        static void TearDownTestSuite()
        {
            delete s_Dir;
            s_Dir = 0;
        }

        static std::string Path() { return *s_Dir / "game.qeanifest"; }

        // The caller owns the manifest and must pass it to DeleteManifest. A failed load is
        // recorded and returns null, so tests assert on the pointer before using it.
        HManifest Load()
        {
            HManifest manifest = 0;
            EXPECT_EQ(RESULT_OK, LoadManifest(Path().c_str(), &manifest));
            return manifest;
        }
    };

    TempDir* ManifestTest::s_Dir = 0;

    TEST_F(ManifestTest, FindsEveryEntryByPathHashInUnsignedOrder)
    {
        HManifest manifest = Load();
        ASSERT_NE(nullptr, manifest);
        EXPECT_EQ(MANIFEST_VERSION, manifest->m_YDF->m_Version);
        // A manifest loaded on its own from a file has no archive index attached.
        EXPECT_EQ(nullptr, manifest->m_ArchiveIndex);
        // A reference into the manifest's own data, valid only until DeleteManifest.
        const qeYDF::Repeated<ResourceEntry>& resources = manifest->m_YDFData->m_Resources;
        ASSERT_EQ(STANDARD_ENTRY_COUNT + 1, resources.m_Count);

        // The fixture spans both halves of the unsigned range, so a signed
        // comparison would miss entries.
        uint64_t smallest = resources[0].m_UrlHash;
        // The entries are sorted by hash in ascending order, so the last one has the largest.
        uint64_t largest = resources[resources.m_Count - 1].m_UrlHash;
        // From 1 << 63 upwards a hash would be negative as a signed number and sort before the
        // small ones.
        ASSERT_LT(smallest, 1ull << 63);
        ASSERT_GE(largest, 1ull << 63);
        for (uint32_t i = 0; i < resources.m_Count; ++i)
        {
            const ResourceEntry* entry = FindManifestEntry(manifest, resources[i].m_UrlHash);
            // Compares addresses: the lookup returns the entry inside the manifest, not a copy.
            ASSERT_EQ(&resources[i], entry);
            EXPECT_EQ(qeHashString64(entry->m_Url), entry->m_UrlHash) << entry->m_Url;
        }
        for (uint32_t i = 0; i < STANDARD_ENTRY_COUNT; ++i)
        {
            const ResourceEntry* entry = FindManifestEntry(manifest, qeHashString64(STANDARD_ENTRIES[i].m_Url));
            ASSERT_NE(nullptr, entry) << STANDARD_ENTRIES[i].m_Url;
            EXPECT_EQ(STANDARD_ENTRIES[i].m_Size, entry->m_Size);
            // A SHA-1 digest has 20 bytes, the same length that GetResourceHashLength reports
            // below.
            EXPECT_EQ(20u, entry->m_Hash.m_Data.m_Count);
        }
        // Hashes just outside the stored range and at both ends of the 64-bit range probe the
        // limits of the search.
        EXPECT_EQ(nullptr, FindManifestEntry(manifest, smallest - 1));
        EXPECT_EQ(nullptr, FindManifestEntry(manifest, largest + 1));
        EXPECT_EQ(nullptr, FindManifestEntry(manifest, 0));
        EXPECT_EQ(nullptr, FindManifestEntry(manifest, ~0ull));

        EXPECT_EQ(20u, GetResourceHashLength(manifest));
        // True because of /excluded.txt; the list without resources further down gives false.
        EXPECT_TRUE(HasExcludedResources(manifest));
        DeleteManifest(manifest);
        // Deleting a null manifest is allowed and does nothing.
        DeleteManifest(0);
    }

    TEST_F(ManifestTest, DependantsAreAppended)
    {
        HManifest manifest = Load();
        ASSERT_NE(nullptr, manifest);
        qeArray<uint64_t> dependants;
        // The array starts full with a value of its own, so the call has to make room and keep
        // what is there: 42 stays first and the two dependants follow.
        dependants.SetCapacity(1);
        dependants.Push(42);
        ASSERT_EQ(RESULT_OK, GetDependants(manifest, qeHashString64("/plain.txt"), dependants));
        ASSERT_EQ(3u, dependants.Size());
        EXPECT_EQ(42u, dependants[0]);
        // The dependants come in the order in which --depends named them.
        EXPECT_EQ(qeHashString64("/both.bin"), dependants[1]);
        EXPECT_EQ(qeHashString64("/noise.bin"), dependants[2]);

        // A known resource without dependants is a success, an unknown one is an error, and
        // neither adds to the array.
        EXPECT_EQ(RESULT_OK, GetDependants(manifest, qeHashString64("/empty.txt"), dependants));
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, GetDependants(manifest, qeHashString64("/none"), dependants));
        EXPECT_EQ(3u, dependants.Size());
        DeleteManifest(manifest);
    }

    TEST_F(ManifestTest, ProjectIdentifierAndSupportFolder)
    {
        HManifest manifest = Load();
        ASSERT_NE(nullptr, manifest);
        uint8_t digest[20];
        // The project id is the SHA-1 of the project name in hex; 6 is the length of "mygame".
        qeCrypt::HashSha1((const uint8_t*)"mygame", 6, digest);
        std::string expected = Hex(digest, 20);

        char text[64];
        memset(text, 'z', sizeof(text));
        // The id needs 40 digits and a terminator. A capacity of 40 is therefore refused, and the
        // first character shows that the buffer was left alone; 41 is just enough.
        EXPECT_EQ(nullptr, GetProjectId(manifest, text, 40));
        EXPECT_EQ('z', text[0]);
        EXPECT_EQ(text, GetProjectId(manifest, text, 41));
        EXPECT_EQ(expected, text);

        TempDir home;
        const char* old = getenv("XDG_DATA_HOME");
        // Copied because the pointer from getenv may no longer be valid after setenv changes the
        // variable.
        std::string saved = old ? old : "";
        // Sends the support folder into a temporary directory, so the test leaves nothing in the
        // user's own data folder.
        setenv("XDG_DATA_HOME", home.m_Path.c_str(), 1);
        char path[1024];
        EXPECT_EQ(RESULT_OK, GetApplicationSupportPath(manifest, path, sizeof(path)));
        EXPECT_EQ(home / expected, path);
        // The call creates the folder as well as naming it.
        EXPECT_TRUE(FileExists(path));
        // Eight bytes cannot hold the path, so the call must fail and name the project id in its
        // error.
        std::string errors = CaptureErrors([&] { EXPECT_EQ(RESULT_IO_ERROR, GetApplicationSupportPath(manifest, path, 8)); });
        EXPECT_NE(std::string::npos, errors.find("Failed get application support path for \"" + expected + "\", result = ")) << errors;
        // The environment belongs to the whole process, so later tests would see the change. A
        // variable that was not set is removed again, not left empty.
        if (old)
            setenv("XDG_DATA_HOME", saved.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
        DeleteManifest(manifest);
    }

    TEST_F(ManifestTest, StoresThroughATemporaryFile)
    {
        HManifest manifest = Load();
        ASSERT_NE(nullptr, manifest);
        TempDir dir;
        std::string target = dir / "stored.qeanifest";
        // Three bytes that are no manifest: if any of the old content survived, the load below
        // would not give back the same entries.
        ASSERT_TRUE(WriteFile(target, {1, 2, 3}));   // replaced as a whole
        std::string output = CaptureOutput([&] { EXPECT_EQ(RESULT_OK, StoreManifestToFile(target.c_str(), manifest)); });
        EXPECT_NE(std::string::npos, output.find("INFO:RESOURCE: Stored manifest: '" + target + "'")) << output;
        // The temporary file must be gone after a successful store.
        EXPECT_FALSE(FileExists(target + ".tmp"));

        HManifest stored = 0;
        ASSERT_EQ(RESULT_OK, LoadManifest(target.c_str(), &stored));
        ASSERT_EQ(manifest->m_YDFData->m_Resources.m_Count, stored->m_YDFData->m_Resources.m_Count);
        // Entries are compared by index, so their order has to survive the round trip too.
        for (uint32_t i = 0; i < stored->m_YDFData->m_Resources.m_Count; ++i)
        {
            EXPECT_STREQ(manifest->m_YDFData->m_Resources[i].m_Url, stored->m_YDFData->m_Resources[i].m_Url);
            EXPECT_EQ(manifest->m_YDFData->m_Resources[i].m_UrlHash, stored->m_YDFData->m_Resources[i].m_UrlHash);
        }
        DeleteManifest(stored);

        // The folder does not exist, so the store already fails at the temporary file; that is why
        // the error names the path with .tmp.
        std::string missing = dir / "no/such/folder.qeanifest";
        std::string errors = CaptureErrors([&] { EXPECT_EQ(RESULT_IO_ERROR, StoreManifestToFile(missing.c_str(), manifest)); });
        EXPECT_NE(std::string::npos, errors.find("ERROR:RESOURCE: Failed storing manifest to file '" + missing + ".tmp', result: "))
            << errors;
        DeleteManifest(manifest);
    }

    TEST_F(ManifestTest, DumpPrintsEveryEntry)
    {
        HManifest manifest = Load();
        ASSERT_NE(nullptr, manifest);
        std::string output = CaptureOutput([&] { DebugManifest(manifest); });
        const ResourceEntry* both = FindManifestEntry(manifest, qeHashString64("/both.bin"));
        ASSERT_NE(nullptr, both);
        char line[256];
        // The compressed size is taken from the entry, since it depends on the compressor; the
        // hash and the url hash come from there too. The flags and the size of 5000 are fixed by
        // the entry.
        snprintf(line, sizeof(line), "entry: hash: %s  b/l/e/c: 1011 url: %016llx  /both.bin  sz: 5000  csz: %u\n",
                 Hex(both->m_Hash.m_Data.m_Data, 20).c_str(), (unsigned long long)both->m_UrlHash, both->m_CompressedSize);
        EXPECT_NE(std::string::npos, output.find(line)) << output;
        EXPECT_NE(std::string::npos, output.find("b/l/e/c: 0100 url: ")) << output;   // the excluded one
        DeleteManifest(manifest);
    }

    TEST(Manifest, DamagedOrMissingFilesFailWithTheirLines)
    {
        struct Case { const char* m_Break; Result m_Result; const char* m_Line; };
        // The second line stops at the parenthesis, so the test does not depend on the detail
        // printed after it.
        static const Case CASES[] = {
            {"manifest-version", RESULT_VERSION_MISMATCH, "ERROR:RESOURCE: Manifest file version mismatch (expected '5', actual '4')"},
            {"manifest-truncated", RESULT_YDF_ERROR, "ERROR:RESOURCE: Failed to parse Manifest ("},
        };
        for (const Case& c : CASES)
        {
            SCOPED_TRACE(c.m_Break);
            TempDir dir;
            ASSERT_TRUE(BuildArchive(dir, STANDARD_ENTRIES, STANDARD_ENTRY_COUNT, std::string("--break ") + c.m_Break, 0));
            // Starts as a non-null dummy, so the null check below proves that a failed load clears
            // the handle.
            HManifest manifest = (HManifest)1;
            std::string errors = CaptureErrors([&] { EXPECT_EQ(c.m_Result, LoadManifest((dir / "game.qeanifest").c_str(), &manifest)); });
            EXPECT_EQ(nullptr, manifest);
            EXPECT_NE(std::string::npos, errors.find(c.m_Line)) << errors;
        }

        // A missing file and a folder both give RESULT_RESOURCE_NOT_FOUND, but each logs its own
        // line.
        TempDir dir;
        std::string missing = dir / "none.qeanifest";
        HManifest manifest = 0;
        std::string errors = CaptureErrors([&] { EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, LoadManifest(missing.c_str(), &manifest)); });
        EXPECT_NE(std::string::npos, errors.find("ERROR:RESOURCE: Could not resolve a mount path '" + missing + "'")) << errors;

        // A folder exists but is no file.
        errors = CaptureErrors([&] { EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, LoadManifest(dir.m_Path.c_str(), &manifest)); });
        EXPECT_NE(std::string::npos, errors.find("ERROR:RESOURCE: LoadManifest: No such file " + dir.m_Path + " (-2)")) << errors;

        // The data bytes are no manifest_data message.
        static const uint8_t BAD_DATA[] = {0x0a, 0x02, 0xff, 0xff, 0x12, 0x00, 0x20, 0x05};
        // A manifest is parsed in two steps, the outer message and then the data inside it. Here
        // the second step fails, which the word "data" in the logged line tells apart from the
        // truncated file above.
        errors = CaptureErrors([&] { EXPECT_EQ(RESULT_YDF_ERROR, LoadManifestFromBuffer(BAD_DATA, sizeof(BAD_DATA), &manifest)); });
        EXPECT_NE(std::string::npos, errors.find("ERROR:RESOURCE: Failed to parse Manifest data (")) << errors;
        EXPECT_EQ(nullptr, manifest);
    }

    TEST(Manifest, EmptyResourceListLoads)
    {
        TempDir dir;
        ASSERT_TRUE(BuildArchive(dir, 0, 0, "", 0));
        std::vector<uint8_t> bytes = ReadFile(dir / "game.qeanifest");
        // The record lives on the stack, so the test frees its two messages one by one at the end
        // instead of calling DeleteManifest.
        Manifest record = {};
        ASSERT_EQ(RESULT_OK, ParseManifest(bytes.data(), (uint32_t)bytes.size(), &record));
        EXPECT_EQ(0u, record.m_YDFData->m_Resources.m_Count);
        EXPECT_FALSE(HasExcludedResources(&record));
        // With no entries the search has nothing to compare with and must return null, even for
        // hash 0.
        EXPECT_EQ(nullptr, FindManifestEntry(&record, 0));
        EXPECT_EQ(nullptr, FindManifestEntry(&record, qeHashString64("/plain.txt")));
        qeArray<uint64_t> dependants;
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, GetDependants(&record, 0, dependants));
        qeYDF::FreeMessage(record.m_YDF);
        qeYDF::FreeMessage(record.m_YDFData);
    }

    TEST(Manifest, PathFromUri)
    {
        qeURI::Parts uri;
        // The path part, "/data/game", gets the extension ".qeanifest" and becomes 20 characters,
        // which fits 64 bytes with the terminator.
        qeURI::Parse("archive:/data/game", &uri);
        char path[64];
        EXPECT_EQ(RESULT_OK, GetManifestPath(&uri, path, sizeof(path)));
        EXPECT_STREQ("/data/game.qeanifest", path);
        // Ten bytes are too few: the call reports an error but still leaves a terminated text, cut
        // to nine characters.
        EXPECT_EQ(RESULT_INVAL, GetManifestPath(&uri, path, 10));
        EXPECT_EQ(9u, strlen(path));
    }

    // --------------------------------------------------------- hash helpers

    TEST(ManifestHash, LengthsByAlgorithm)
    {
        // Plain integers, so that values outside the enum, 5 and -1, can be tried as well; they
        // must give length 0 like the unknown algorithm 0.
        struct Case { int32_t m_Algorithm; uint32_t m_Length; };
        static const Case CASES[] = {{0, 0}, {1, 16}, {2, 20}, {3, 32}, {4, 64}, {5, 0}, {-1, 0}};
        for (const Case& c : CASES)
            EXPECT_EQ(c.m_Length, HashLength((qeResourceYDF::HashAlgorithm)c.m_Algorithm)) << c.m_Algorithm;
    }

    TEST(ManifestHash, DigestsOfTheSupportedAlgorithms)
    {
        using namespace qeResourceYDF;
        const uint8_t* abc = (const uint8_t*)"abc";
        // m_Manifest chooses between the two hash functions, and a null m_Hex means that the
        // chosen one must refuse the algorithm.
        struct Case { bool m_Manifest; HashAlgorithm m_Algorithm; const char* m_Hex; };
        // The two functions accept different sets: MD5 and SHA-1 for resources, SHA-1, SHA-256 and
        // SHA-512 for manifests. Only SHA-1 works in both.
        static const Case CASES[] = {
            {false, HASH_MD5, "900150983cd24fb0d6963f7d28e17f72"},
            {false, HASH_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
            {false, HASH_SHA256, 0},
            {false, HASH_UNKNOWN, 0},
            {true, HASH_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
            {true, HASH_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
            {true, HASH_SHA512, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
            {true, HASH_MD5, 0},
        };
        for (const Case& c : CASES)
        {
            SCOPED_TRACE(c.m_Algorithm);
            // Large enough for the longest digest, the 64 bytes of SHA-512.
            uint8_t digest[64] = {};
            // Declared outside the lambda because CaptureErrors returns the logged text, not the
            // result of the call.
            Result result = RESULT_OK;
            std::string errors = CaptureErrors([&] {
                result = c.m_Manifest ? CreateManifestHash(c.m_Algorithm, abc, 3, digest) : CreateResourceHash(c.m_Algorithm, abc, 3, digest);
            });
            if (c.m_Hex)
            {
                EXPECT_EQ(RESULT_OK, result);
                EXPECT_EQ(c.m_Hex, Hex(digest, HashLength(c.m_Algorithm)));
            }
            else
            {
                EXPECT_EQ(RESULT_INVALID_DATA, result);
                EXPECT_NE(std::string::npos,
                          errors.find("The algorithm specified for manifest verification hashing is not supported (" +
                                      std::to_string((int)c.m_Algorithm) + ")")) << errors;
            }
        }
    }

    TEST(ManifestHash, CompareChecksLengthsBeforeBytes)
    {
        uint8_t a[32] = {1, 2, 3};
        uint8_t b[32] = {1, 2, 3};
        EXPECT_EQ(RESULT_OK, HashCompare(a, 20, b, 20));
        // Index 19 is the last of the 20 bytes compared, so a comparison that stopped early would
        // miss the change.
        b[19] = 9;
        EXPECT_EQ(RESULT_SIGNATURE_MISMATCH, HashCompare(a, 20, b, 20));
        // Passing the same array twice leaves the length as the only difference. In the message
        // the second length is the expected one and the first is what was got.
        std::string errors = CaptureErrors([&] { EXPECT_EQ(RESULT_FORMAT_ERROR, HashCompare(a, 20, a, 32)); });
        EXPECT_NE(std::string::npos, errors.find("ERROR:RESOURCE: Length mismatch in hash comparison. Expected 32, got 20")) << errors;
    }

    TEST(ManifestHash, HexTextIsCutToTheCapacity)
    {
        static const uint8_t BYTES[] = {0x0A, 0xFF};
        struct Case { uint32_t m_Capacity; const char* m_Expected; };
        // The capacity counts the terminator, so 5 is the least that holds all four digits. A
        // capacity of 4 leaves room for three and cuts 0xFF after its first digit.
        static const Case CASES[] = {{5, "0aff"}, {64, "0aff"}, {4, "0af"}, {3, "0a"}, {2, "0"}, {1, ""}};
        for (const Case& c : CASES)
        {
            char text[64];
            // Filled with a letter that is no hex digit, so a missing terminator would show in the
            // comparison.
            memset(text, 'z', sizeof(text));
            BytesToHexString(BYTES, 2, text, c.m_Capacity);
            EXPECT_STREQ(c.m_Expected, text) << c.m_Capacity;
        }
        char untouched = 'z';
        // With capacity 0 not even a terminator may be written.
        BytesToHexString(BYTES, 2, &untouched, 0);
        EXPECT_EQ('z', untouched);
        // A null buffer is accepted and nothing is written, whatever the capacity says.
        BytesToHexString(BYTES, 2, 0, 10);

        std::string output = CaptureOutput([&] { PrintHash(BYTES, 2); });
        // The whole output is compared, so PrintHash must add neither a prefix nor a line break.
        EXPECT_EQ("0aff", output);
    }
}
