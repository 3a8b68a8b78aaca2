/*
 * Checks a table of resource mounts: its priority order, who owns an archive when a mount is
 * removed, how a lookup falls through from one mount to the next, files held in memory, and the
 * walk over manifest dependencies. The table tests wrap heap-allocated test doubles as archives
 * through a table of callbacks, so a lookup travels from the mount list through the callback into
 * maps keyed by path hash. The dependency tests mount a real archive built once for their suite,
 * and the last test replaces it with a manifest assembled in memory. Whatever is still mounted at
 * the end of a test is released by DeleteMounts.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <map>
#include <string>
#include <vector>

#include <qesdk/resource/manifest.h>
#include <qesdk/resource/provider.h>
#include <qesdk/ylib/hash.h>

#include "manifest_ydf.h"
#include "resource/mount.h"
#include "resource/providers/provider_private.h"
#include "test_factory_helpers.h"
#include "test_resource_helpers.h"

namespace
{
    using namespace qeResource;
    using namespace qeResourceTest;

    // ------------------------------------------------------------ a provider of test doubles

    // Files and failures by path hash; counts its unmounts.
    struct FakeMount
    {
        // FakeLookup hands out pointers to these strings. Map nodes don't move when other paths
        // are added, so such a pointer lasts until the mount is deleted.
        std::map<uint64_t, std::string>    m_Files;
        // Consulted before m_Files, so a path present in both maps fails.
        std::map<uint64_t, ProviderResult> m_Errors;
        // Optional counter owned by the test, which several mounts may share. It must outlive
        // them, since it is written during the unmount.
        int*                               m_Unmounts = 0;

        // Adding a path a second time replaces its text.
        void Add(const char* path, const std::string& text) { m_Files[qeHashString64(path)] = text; }
        void Fail(const char* path, ProviderResult result)  { m_Errors[qeHashString64(path)] = result; }
    };

    // Resolves a hash in three steps: a planned failure, then a file, then
    // PROVIDER_RESULT_NOT_FOUND. The size and read callbacks all go through here, so they agree
    // about a path. *out_text is written only on PROVIDER_RESULT_OK.
    static ProviderResult FakeLookup(FakeMount* mount, uint64_t path_hash, const std::string** out_text)
    {
        auto error = mount->m_Errors.find(path_hash);
        if (error != mount->m_Errors.end())
            return error->second;
        auto file = mount->m_Files.find(path_hash);
        if (file == mount->m_Files.end())
            return PROVIDER_RESULT_NOT_FOUND;
        *out_text = &file->second;
        return PROVIDER_RESULT_OK;
    }

    // Unmounting ends the life of the FakeMount, so it must come from new, and a test must not
    // touch it once its archive has been unmounted.
    static ProviderResult FakeUnmount(void* data)
    {
        FakeMount* mount = (FakeMount*)data;
        // Counted before the delete, because the pointer to the counter is stored in the mount
        // itself.
        if (mount->m_Unmounts)
            ++*mount->m_Unmounts;
        delete mount;
        return PROVIDER_RESULT_OK;
    }

    // Leaves *out_size untouched unless the lookup succeeds.
    static ProviderResult FakeSize(void* data, uint64_t path_hash, const char*, uint32_t* out_size)
    {
        const std::string* text = 0;
        ProviderResult result = FakeLookup((FakeMount*)data, path_hash, &text);
        if (result == PROVIDER_RESULT_OK)
            *out_size = (uint32_t)text->size();
        return result;
    }

    // Reads the whole file or nothing. No terminator is added, so the caller has to know the size
    // or supply a zeroed buffer.
    static ProviderResult FakeRead(void* data, uint64_t path_hash, const char*, uint8_t* buffer, uint32_t buffer_size)
    {
        const std::string* text = 0;
        ProviderResult result = FakeLookup((FakeMount*)data, path_hash, &text);
        if (result != PROVIDER_RESULT_OK)
            return result;
        // Tested before the copy, so a short buffer stays unchanged. A buffer of exactly the
        // file's size is accepted.
        if (buffer_size < text->size())
            return PROVIDER_RESULT_INVALID;
        memcpy(buffer, text->data(), text->size());
        return PROVIDER_RESULT_OK;
    }

    // Copies the part of the requested window that lies inside the file and reports its length.
    // Reading 4 bytes at offset 5 of "base only" gives "only"; an offset at or past the end gives
    // 0 bytes and still PROVIDER_RESULT_OK.
    static ProviderResult FakePartial(void* data, uint64_t path_hash, const char*, uint32_t offset, uint32_t size, uint8_t* buffer,
                                      uint32_t* out_bytes_read)
    {
        const std::string* text = 0;
        ProviderResult result = FakeLookup((FakeMount*)data, path_hash, &text);
        if (result != PROVIDER_RESULT_OK)
            return result;
        // substr shortens a size that runs past the end by itself, but throws when the offset is
        // beyond the end, hence the test on the offset first.
        std::string window = offset < text->size() ? text->substr(offset, size) : std::string();
        memcpy(buffer, window.data(), window.size());
        *out_bytes_read = (uint32_t)window.size();
        return PROVIDER_RESULT_OK;
    }

    static ProviderType MakeFakeType()
    {
        ProviderType type;
        // Callbacks that are not assigned below stay null. For this type that includes
        // m_GetManifest, so these mounts offer no manifest.
        memset(&type, 0, sizeof(type));
        type.m_NameHash = qeHashString64("fake");
        type.m_Unmount = FakeUnmount;
        type.m_GetFileSize = FakeSize;
        type.m_ReadFile = FakeRead;
        type.m_ReadFilePartial = FakePartial;
        return type;
    }

    // Has static storage because its address is passed along with each fake mount.
    static ProviderType g_FakeType = MakeFakeType();

    // Turns a FakeMount into an archive and passes its ownership on: from here on, unmounting the
    // archive deletes it. Uses EXPECT_EQ because the ASSERT_ macros can't be used in a function
    // that returns a value.
    static Archive* MountFake(FakeMount* mount)
    {
        Archive* archive = 0;
        EXPECT_EQ(PROVIDER_RESULT_OK, CreateMountFromProviderData(&g_FakeType, mount, &archive));
        return archive;
    }

    // Reads the list by index from 0 upwards, so the vector shows the table's own order and not
    // the order of the AddMount calls.
    static std::vector<int32_t> Priorities(HMounts mounts)
    {
        std::vector<int32_t> priorities;
        for (uint32_t i = 0; i < GetNumMounts(mounts); ++i)
        {
            MountInfo info;
            EXPECT_EQ(RESULT_OK, GetMountByIndex(mounts, i, &info));
            priorities.push_back(info.m_Priority);
        }
        return priorities;
    }

    // ------------------------------------------------------------ the list

    TEST(MountTable, PriorityOrderRemovalAndNames)
    {
        // Turned on before the names are hashed: AddMount receives just a hash, yet the expected
        // error line quotes the text 'low'.
        qeHashEnableReverseHash(true);   // the duplicate line names the mount
        int unmounts = 0;
        HMounts mounts = NewMounts(0);
        FakeMount* low = new FakeMount();
        FakeMount* high = new FakeMount();
        FakeMount* middle = new FakeMount();
        // One counter for the three mounts. It is expected to go from 0 to 1 by UnmountArchive, to
        // 2 by RemoveMountByName and to 3 by DeleteMounts.
        low->m_Unmounts = high->m_Unmounts = middle->m_Unmounts = &unmounts;
        Archive* low_archive = MountFake(low);
        Archive* high_archive = MountFake(high);
        Archive* middle_archive = MountFake(middle);

        ASSERT_EQ(RESULT_OK, AddMount(mounts, qeHashString64("low"), low_archive, -10));
        ASSERT_EQ(RESULT_OK, AddMount(mounts, qeHashString64("high"), high_archive, 5));
        ASSERT_EQ(RESULT_OK, AddMount(mounts, qeHashString64("middle"), middle_archive, -5));
        // Added as -10, 5, -5 and listed from the highest priority to the lowest.
        EXPECT_EQ((std::vector<int32_t>{5, -5, -10}), Priorities(mounts));

        // A taken name is refused with its line and the list stays as it was.
        std::string errors = CaptureErrors([&] { EXPECT_EQ(RESULT_INVAL, AddMount(mounts, qeHashString64("low"), high_archive, 9)); });
        EXPECT_NE(std::string::npos, errors.find("Mount with name already exists: 'low'")) << errors;
        // The refused call offered an archive that is already mounted as "high", so nothing has to
        // be unmounted after the refusal.
        EXPECT_EQ(3u, GetNumMounts(mounts));

        // Removing by archive does not unmount it.
        EXPECT_EQ(RESULT_OK, RemoveMount(mounts, high_archive));
        EXPECT_EQ((std::vector<int32_t>{-5, -10}), Priorities(mounts));
        EXPECT_EQ(0, unmounts);
        // The archive still exists but is no longer in the list, which is reported as not found.
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, RemoveMount(mounts, high_archive));
        // After RemoveMount the test is responsible for the archive. DeleteMounts no longer knows
        // it, so without this call it would leak and the count would end at 2.
        UnmountArchive(high_archive);
        EXPECT_EQ(1, unmounts);

        MountInfo info;
        EXPECT_EQ(RESULT_OK, GetMountByName(mounts, qeHashString64("middle"), &info));
        EXPECT_EQ(middle_archive, info.m_Archive);
        EXPECT_EQ(-5, info.m_Priority);
        // An unknown name gives RESULT_INVAL when looked up, but RESULT_RESOURCE_NOT_FOUND when
        // removed, as the calls below show.
        EXPECT_EQ(RESULT_INVAL, GetMountByName(mounts, qeHashString64("high"), &info));
        // Two mounts are left, so 2 is the first index out of range. Here too lookup and removal
        // answer with different codes.
        EXPECT_EQ(RESULT_INVAL, GetMountByIndex(mounts, 2, &info));
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, RemoveMountAt(mounts, 2));

        // Removing by name unmounts.
        EXPECT_EQ(RESULT_OK, RemoveMountByName(mounts, qeHashString64("middle")));
        EXPECT_EQ(2, unmounts);
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, RemoveMountByName(mounts, qeHashString64("middle")));
        EXPECT_EQ((std::vector<int32_t>{-10}), Priorities(mounts));

        // "low" is the one mount left, and deleting the table unmounts it.
        DeleteMounts(mounts);
        EXPECT_EQ(3, unmounts);
    }

    // ------------------------------------------------------------ files through the mounts

    TEST(MountTable, FirstMountThatHasTheFileServesIt)
    {
        HMounts mounts = NewMounts(0);
        FakeMount* base = new FakeMount();
        // Holds a copy of each path that the higher mount serves or fails, so a lookup that
        // wrongly went on to this mount would succeed with the wrong text.
        base->Add("/both.x", "from base");
        base->Add("/base.x", "base only");
        base->Add("/ioerror.x", "hidden by builtin");
        base->Add("/broken.x", "hidden by builtin");
        FakeMount* builtin = new FakeMount();
        builtin->Add("/both.x", "from builtin");
        // A failure other than not found ends the search: the lower mount's readable copy must not
        // hide the error.
        builtin->Fail("/ioerror.x", PROVIDER_RESULT_IO_ERROR);
        builtin->Fail("/broken.x", PROVIDER_RESULT_INVALID);
        // Added lowest first: the order comes from the priorities.
        ASSERT_EQ(RESULT_OK, AddMount(mounts, qeHashString64("_base"), MountFake(base), -10));
        ASSERT_EQ(RESULT_OK, AddMount(mounts, qeHashString64("_builtin"), MountFake(builtin), -5));
        const std::string memory_both = "from memory";
        const std::string memory_only = "memory only";
        // The size leaves out the string's terminator, so it equals the text size compared below.
        ASSERT_EQ(RESULT_OK, AddMountFile(mounts, qeHashString64("/both.x"), (uint32_t)memory_both.size(), memory_both.data()));
        ASSERT_EQ(RESULT_OK, AddMountFile(mounts, qeHashString64("/memory.x"), (uint32_t)memory_only.size(), memory_only.data()));

        struct Case
        {
            const char* m_Path;
            Result      m_Result;
            const char* m_Text;
        };
        // "/both.x" exists in both mounts and in memory, and the mount at -5 wins over the one at
        // -10 and over the memory file. "/memory.x" is in neither mount and falls through to
        // memory. Of the two planned failures, PROVIDER_RESULT_IO_ERROR comes out as
        // RESULT_IO_ERROR and PROVIDER_RESULT_INVALID as RESULT_UNKNOWN_ERROR.
        const Case cases[] = {
            {"/both.x", RESULT_OK, "from builtin"},
            {"/base.x", RESULT_OK, "base only"},
            {"/memory.x", RESULT_OK, "memory only"},
            {"/ioerror.x", RESULT_IO_ERROR, 0},
            {"/broken.x", RESULT_UNKNOWN_ERROR, 0},
            {"/missing.x", RESULT_RESOURCE_NOT_FOUND, 0},
        };
        // Size, existence, whole read and partial read must give the same result for a path. The
        // contents are compared just for the cases that have a text.
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Path);
            uint64_t hash = qeHashString64(c.m_Path);
            uint32_t size = 0;
            EXPECT_EQ(c.m_Result, GetMountResourceSize(mounts, hash, c.m_Path, &size));
            EXPECT_EQ(c.m_Result, ResourceExists(mounts, hash));
            // Larger than the longest text and filled with zeros, so the bytes read can be
            // compared as a terminated string.
            char buffer[64] = {0};
            EXPECT_EQ(c.m_Result, ReadMountResource(mounts, hash, c.m_Path, buffer, sizeof(buffer)));
            // Starts at a value no case expects, so a successful read that forgot to set it would
            // be noticed.
            uint32_t read = 99;
            char window[8] = {0};
            // Each text is at least 9 bytes long, so 4 bytes at offset 5 are always available:
            // "from builtin" gives "buil" and "memory only" gives "y on".
            EXPECT_EQ(c.m_Result, ReadMountResourcePartial(mounts, hash, c.m_Path, 5, 4, window, &read));
            if (c.m_Text)
            {
                std::string text = c.m_Text;
                EXPECT_EQ(text.size(), size);
                EXPECT_EQ(text, std::string(buffer));
                EXPECT_EQ(4u, read);
                EXPECT_EQ(text.substr(5, 4), std::string(window, read));
            }
        }
        DeleteMounts(mounts);
    }

    TEST(MountTable, InMemoryFiles)
    {
        HMounts mounts = NewMounts(0);
        // The array has 11 bytes with its terminator; the 10 passed below keep the terminator out
        // of the file.
        const char data[] = "0123456789";
        uint64_t hash = qeHashString64("/ten.bytes");
        ASSERT_EQ(RESULT_OK, AddMountFile(mounts, hash, 10, data));
        // A hash that is taken is refused, even with the same data.
        EXPECT_EQ(RESULT_ALREADY_REGISTERED, AddMountFile(mounts, hash, 10, data));

        struct Case
        {
            uint32_t    m_Offset;
            uint32_t    m_Size;
            const char* m_Expected;
        };
        // The window is cut at the end of the file: 4 bytes at offset 8 give the two bytes "89",
        // and offsets 10 and 12 give none, without an error. The last case asks for far more than
        // the 16-byte buffer holds, so that cut is also what keeps the copy inside the buffer.
        const Case cases[] = {
            {0, 4, "0123"},
            {8, 4, "89"},
            {10, 4, ""},
            {12, 4, ""},
            {0, 0xFFFFFFFF, "0123456789"},
        };
        for (const Case& c : cases)
        {
            char buffer[16] = {0};
            uint32_t read = 99;
            EXPECT_EQ(RESULT_OK, ReadMountResourcePartial(mounts, hash, "/ten.bytes", c.m_Offset, c.m_Size, buffer, &read));
            EXPECT_EQ(std::string(c.m_Expected), std::string(buffer, read)) << c.m_Offset << "+" << c.m_Size;
        }

        // A whole read needs room for the whole file and copies nothing otherwise.
        char small[9];
        // One byte short of the file's 10. The fill makes even a partial copy visible.
        memset(small, '#', sizeof(small));
        EXPECT_EQ(RESULT_INVAL, ReadMountResource(mounts, hash, "/ten.bytes", small, sizeof(small)));
        EXPECT_EQ(std::string(9, '#'), std::string(small, sizeof(small)));

        // The table grows past its first step.
        std::vector<std::string> names;
        // Together with "/ten.bytes" the table then holds 21 files.
        for (int i = 0; i < 20; ++i)
            names.push_back("/file" + std::to_string(i));
        for (const std::string& name : names)
            ASSERT_EQ(RESULT_OK, AddMountFile(mounts, qeHashString64(name.c_str()), 1, name.data()));
        // Runs after the last insertion, so an entry lost while the table grew would show up here.
        for (const std::string& name : names)
            EXPECT_EQ(RESULT_OK, ResourceExists(mounts, qeHashString64(name.c_str()))) << name;

        EXPECT_EQ(RESULT_OK, RemoveMountFile(mounts, hash));
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, RemoveMountFile(mounts, hash));
        uint32_t size = 0;
        // This table has no mounts, so once the memory file is gone nothing can answer for the
        // path.
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, GetMountResourceSize(mounts, hash, "/ten.bytes", &size));
        DeleteMounts(mounts);
    }

    // ------------------------------------------------------------ dependencies

    struct Reported
    {
        // One callback result, copied out so that the checks don't rely on the result's memory
        // after the callback has returned.
        std::string          m_Path;
        std::vector<uint8_t> m_Digest;
        bool                 m_Missing;
    };

    // Reports carry hashes, and NameOf finds the path by hashing this list. A path added to the
    // archive below has to be added here too, or its reports read "?".
    static const char* const DEPENDENCY_PATHS[] = {"/root.x", "/a.x", "/b.x", "/c.x", "/lonely.x", "/ghost.x"};

    static std::string NameOf(uint64_t hash)
    {
        for (const char* path : DEPENDENCY_PATHS)
        {
            if (qeHashString64(path) == hash)
                return path;
        }
        return "?";
    }

    // Appends one report per call, so the vector keeps the order of the walk. A result without a
    // digest must also give a digest length of 0.
    static void Collect(void* user_data, const GetDependenciesResult* result)
    {
        std::vector<Reported>* reports = (std::vector<Reported>*)user_data;
        Reported report;
        report.m_Path = NameOf(result->m_UrlHash);
        if (result->m_HashDigest)
            report.m_Digest.assign(result->m_HashDigest, result->m_HashDigest + result->m_HashDigestLength);
        else
            EXPECT_EQ(0u, result->m_HashDigestLength);
        report.m_Missing = result->m_Missing;
        reports->push_back(report);
    }

    // root -> a, b; a -> b, c; c is excluded from the archive (listed, but
    // no mount can serve it); lonely -> ghost, which has no manifest entry.
    class MountDependencies : public testing::Test
    {
    protected:
        // Shared by the suite: the archive is built once, and each test mounts it anew in SetUp.
        static TempDir* s_Dir;

        static void SetUpTestSuite()
        {
            s_Dir = new TempDir();
            // Each text is its path without the slash and the extension. The digest check below
            // derives the content from the path, so the two must stay in step.
            std::vector<qeFactoryTest::ArchiveFile> files = {
                {"/root.x", "-", "root"}, {"/a.x", "c", "a"}, {"/b.x", "-", "b"}, {"/c.x", "-", "c"}, {"/lonely.x", "-", "lonely"},
            };
            ASSERT_TRUE(qeFactoryTest::BuildTextArchive(*s_Dir, files,
                                                        "--depends /root.x /a.x --depends /root.x /b.x --depends /a.x /b.x "
                                                        "--depends /a.x /c.x --depends /lonely.x /ghost.x --exclude /c.x"));
        }

        static void TearDownTestSuite()
        {
            delete s_Dir;
            s_Dir = 0;
        }

        HMounts m_Mounts = 0;

        void SetUp() override
        {
            qeURI::Parts uri;
            qeURI::Parse(("archive:" + (*s_Dir / "game.qeanifest")).c_str(), &uri);
            Archive* archive = 0;
            ASSERT_EQ(PROVIDER_RESULT_OK, CreateMount(&g_ArchiveProviderType, &uri, 0, &archive));
            // The same archive is passed here and added as the "_base" mount. TearDown releases
            // both through the one DeleteMounts call.
            m_Mounts = NewMounts(archive);
            ASSERT_EQ(RESULT_OK, AddMount(m_Mounts, qeHashString64("_base"), archive, -10));
        }

        void TearDown() override
        {
            DeleteMounts(m_Mounts);
        }
    };

    TempDir* MountDependencies::s_Dir = 0;

    TEST_F(MountDependencies, WalkReportsEachDependencyOnce)
    {
        // The expected paths are compared in the order of the reports, and m_Missing runs parallel
        // to m_Expected.
        struct Case
        {
            const char*              m_Path;
            bool                     m_OnlyMissing;
            bool                     m_Recursive;
            bool                     m_IncludeRequested;
            std::vector<std::string> m_Expected;
            std::vector<bool>        m_Missing;
        };
        // Recursive from root: a and b come first, then c through a. b is reachable from both root
        // and a but is reported once, and the requested resource itself comes last. c has no
        // servable file, yet it is flagged missing just in the case that asks for missing ones.
        const Case cases[] = {
            {"/root.x", false, false, false, {"/a.x", "/b.x"}, {false, false}},
            {"/root.x", false, true, false, {"/a.x", "/b.x", "/c.x"}, {false, false, false}},
            {"/root.x", false, true, true, {"/a.x", "/b.x", "/c.x", "/root.x"}, {false, false, false, false}},
            {"/a.x", true, false, false, {"/c.x"}, {true}},
            // Existing dependencies are neither reported nor walked.
            {"/root.x", true, true, false, {}, {}},
            {"/b.x", false, true, false, {}, {}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.m_Path) + (c.m_OnlyMissing ? " missing" : "") + (c.m_Recursive ? " recursive" : "") +
                         (c.m_IncludeRequested ? " self" : ""));
            GetDependenciesParams params = {qeHashString64(c.m_Path), c.m_OnlyMissing, c.m_Recursive, c.m_IncludeRequested};
            std::vector<Reported> reports;
            // The result is RESULT_RESOURCE_NOT_FOUND in each of these cases, also when
            // dependencies were reported, so what the walk found is judged by the reports.
            EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, GetMountsDependencies(m_Mounts, &params, Collect, &reports));
            std::vector<std::string> paths;
            std::vector<bool> missing;
            for (const Reported& report : reports)
            {
                paths.push_back(report.m_Path);
                missing.push_back(report.m_Missing);
                // The digest is the content hash the archive files the resource under.
                std::string text = report.m_Path.substr(1, report.m_Path.size() - 3);
                // "/root.x" has 7 characters, so 4 are taken from position 1, giving "root", the
                // text stored for it.
                std::vector<uint8_t> expected = ContentHash(std::vector<uint8_t>(text.begin(), text.end()));
                // Vectors are equal only if their sizes are, so this also demands a reported
                // digest of exactly 20 bytes.
                expected.resize(20);
                EXPECT_EQ(expected, report.m_Digest) << report.m_Path;
            }
            EXPECT_EQ(c.m_Expected, paths);
            EXPECT_EQ(c.m_Missing, missing);
        }
    }

    TEST_F(MountDependencies, DependencyWithoutManifestEntryIsReportedWithoutDigest)
    {
        GetDependenciesParams params = {qeHashString64("/lonely.x"), false, true, false};
        std::vector<Reported> reports;
        std::string errors = CaptureErrors([&] { GetMountsDependencies(m_Mounts, &params, Collect, &reports); });
        // An ASSERT, because reports[0] is read next.
        ASSERT_EQ(1u, reports.size());
        EXPECT_EQ("/ghost.x", reports[0].m_Path);
        EXPECT_TRUE(reports[0].m_Digest.empty());
        // The finished line has 84 characters. The hashes are padded to 16 digits, and the casts
        // match %llx whatever type uint64_t is.
        char line[128];
        snprintf(line, sizeof(line), "Couldn't get entry for dependency %016llx in manifest from %016llx",
                 (unsigned long long)qeHashString64("/ghost.x"), (unsigned long long)qeHashString64("/lonely.x"));
        EXPECT_NE(std::string::npos, errors.find(line)) << errors;
    }

    // ------------------------------------------------------------ a long chain of dependencies

    // A manifest made in memory: resource i (path hash i) depends on resource
    // i + 1, for i from 1 to the count. No mount can serve any of them.
    struct ChainManifest
    {
        // m_Data points into these vectors and m_Manifest points to m_Data, so the vectors must
        // not grow after construction, and a copy of the struct would still point into the
        // original.
        std::vector<qeResourceYDF::ResourceEntry> m_Entries;
        std::vector<uint64_t>                     m_Dependants;
        // The entries share this one digest; the chain test doesn't look at it.
        uint8_t                                   m_Digest[20] = {0};
        qeResourceYDF::ManifestData               m_Data;
        Manifest                                  m_Manifest;

        // With a count of 3 the hashes are 1, 2 and 3, where 1 depends on 2, 2 depends on 3, and 3
        // on nothing.
        explicit ChainManifest(uint32_t count)
        {
            memset(&m_Data, 0, sizeof(m_Data));
            m_Data.m_Header.m_ResourceHashAlgorithm = qeResourceYDF::HASH_SHA1;
            // Both vectors get their final size before the loop takes addresses inside them.
            m_Entries.resize(count);
            m_Dependants.resize(count);
            for (uint32_t i = 0; i < count; ++i)
            {
                qeResourceYDF::ResourceEntry& entry = m_Entries[i];
                memset(&entry, 0, sizeof(entry));
                entry.m_Hash.m_Data.m_Data = m_Digest;
                entry.m_Hash.m_Data.m_Count = sizeof(m_Digest);
                entry.m_Url = "";
                entry.m_UrlHash = i + 1;
                m_Dependants[i] = i + 2;
                // The last entry keeps the empty list left by memset, which ends the chain. Its
                // slot in m_Dependants is filled but never referenced.
                if (i + 1 < count)
                {
                    entry.m_Dependants.m_Elements = &m_Dependants[i];
                    entry.m_Dependants.m_Count = 1;
                }
            }
            m_Data.m_Resources.m_Elements = m_Entries.data();
            m_Data.m_Resources.m_Count = count;
            m_Manifest.m_ArchiveIndex = 0;
            m_Manifest.m_YDF = 0;
            m_Manifest.m_YDFData = &m_Data;
        }
    };

    // Frees nothing, unlike FakeUnmount: the manifest is a local variable of the test.
    static ProviderResult ChainUnmount(void*)
    {
        return PROVIDER_RESULT_OK;
    }

    // Lends out the manifest inside the ChainManifest; it stays valid as long as that object
    // lives.
    static ProviderResult ChainManifestOf(void* data, HManifest* out_manifest)
    {
        *out_manifest = &((ChainManifest*)data)->m_Manifest;
        return PROVIDER_RESULT_OK;
    }

    // This and the two read callbacks find nothing, so every link counts as missing when the walk
    // asks for missing ones.
    static ProviderResult ChainSize(void*, uint64_t, const char*, uint32_t*)
    {
        return PROVIDER_RESULT_NOT_FOUND;
    }

    static ProviderResult ChainRead(void*, uint64_t, const char*, uint8_t*, uint32_t)
    {
        return PROVIDER_RESULT_NOT_FOUND;
    }

    static ProviderResult ChainPartial(void*, uint64_t, const char*, uint32_t, uint32_t, uint8_t*, uint32_t*)
    {
        return PROVIDER_RESULT_NOT_FOUND;
    }

    // Supplies m_GetManifest, the callback through which the dependency walk gets its entries.
    static ProviderType MakeChainType()
    {
        ProviderType type;
        memset(&type, 0, sizeof(type));
        type.m_NameHash = qeHashString64("chain");
        type.m_Unmount = ChainUnmount;
        type.m_GetManifest = ChainManifestOf;
        type.m_GetFileSize = ChainSize;
        type.m_ReadFile = ChainRead;
        type.m_ReadFilePartial = ChainPartial;
        return type;
    }

    static ProviderType g_ChainType = MakeChainType();

    // Input and output of one walk in a single object, because a thread function takes just one
    // pointer.
    struct ChainWalk
    {
        HMounts                     m_Mounts;
        const GetDependenciesParams* m_Params;
        std::vector<uint64_t>       m_Reported;
        uint32_t                    m_Missing = 0;
    };

    // Only records. The comparisons are made by the test after the thread has ended.
    static void CollectChain(void* user_data, const GetDependenciesResult* result)
    {
        ChainWalk* walk = (ChainWalk*)user_data;
        walk->m_Reported.push_back(result->m_UrlHash);
        walk->m_Missing += result->m_Missing ? 1 : 0;
    }

    // The walk's result is dropped here; the test judges the recorded hashes.
    static void* RunChainWalk(void* arg)
    {
        ChainWalk* walk = (ChainWalk*)arg;
        GetMountsDependencies(walk->m_Mounts, walk->m_Params, CollectChain, walk);
        return 0;
    }

    // The walk runs on a thread with a small stack: its depth must not depend
    // on the length of the chain.
    TEST(MountDependencyChain, LongChainIsWalkedWithoutDeepRecursion)
    {
        const uint32_t count = 40000;
        // Declared before the mounts and alive until after DeleteMounts, since the archive refers
        // to it without owning it.
        ChainManifest manifest(count);
        Archive* archive = 0;
        ASSERT_EQ(PROVIDER_RESULT_OK, CreateMountFromProviderData(&g_ChainType, &manifest, &archive));
        HMounts mounts = NewMounts(archive);
        ASSERT_EQ(RESULT_OK, AddMount(mounts, qeHashString64("_base"), archive, -10));

        // Asking for missing ones still covers the whole chain, because a missing dependency is
        // walked further and here each one is missing.
        for (bool only_missing : {false, true})
        {
            SCOPED_TRACE(only_missing ? "only missing" : "all");
            // Starts at hash 1 without including it, so 39,999 links are reported.
            GetDependenciesParams params = {1, only_missing, true, false};
            ChainWalk walk;
            walk.m_Mounts = mounts;
            walk.m_Params = &params;
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            // 256 KiB spread over 40,000 links is under 7 bytes per link, so a walk with one stack
            // frame per link would overflow.
            pthread_attr_setstacksize(&attr, 256 * 1024);
            pthread_t thread;
            ASSERT_EQ(0, pthread_create(&thread, &attr, RunChainWalk, &walk));
            // The thread uses walk and params, both locals of this iteration, so it has to end
            // before they are read or go out of scope.
            pthread_join(thread, 0);
            pthread_attr_destroy(&attr);

            // 2, 3, ... count, in chain order.
            ASSERT_EQ(count - 1, walk.m_Reported.size());
            // The first report, at index 0, must be hash 2. The ASSERT inside stops at the first
            // mismatch, where an EXPECT could print thousands.
            for (uint32_t i = 0; i + 1 < count; ++i)
            {
                ASSERT_EQ(i + 2u, walk.m_Reported[i]);
            }
            // The missing flag is expected just in the walk for missing ones, though no link can
            // be served in either.
            EXPECT_EQ(only_missing ? count - 1 : 0u, walk.m_Missing);
        }
        DeleteMounts(mounts);
    }
}
