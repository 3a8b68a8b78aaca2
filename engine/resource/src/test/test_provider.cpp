/*
 * Checks the registry of provider types, the building of canonical paths, and the provider that
 * serves files from a folder. Tests that clear or extend the registry use a fixture that rebuilds
 * the built-in set afterwards, because the registry is shared by the whole process. The file
 * provider tests go through the mount calls: parse a URI, create an archive, query or read by path
 * and hash, and unmount. Expected failures are checked by result code and, in several cases, by
 * the message captured from the log.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <qesdk/resource/provider.h>
#include <qesdk/ylib/hash.h>
#include <qetest/assert_death.h>

#include "resource/providers/provider_private.h"
#include "test_resource_helpers.h"

namespace
{
    using namespace qeResource;
    using namespace qeResourceTest;

    // ------------------------------------------------------------ registry

    // Tests that empty the registry put the built-in types back afterwards.
    class ProviderRegistry : public testing::Test
    {
    protected:
        // Runs after failed tests too. Clearing first drops types a test left behind and keeps the
        // built-in ones from being registered twice; the order below matters to passes that go
        // newest first.
        void TearDown() override
        {
            ClearProviderTypes();
            RegisterProviderType(&g_FileProviderType, "file", SetupFileProviderType, 0, 0);
            RegisterProviderType(&g_ArchiveProviderType, "archive", SetupArchiveProviderType, 0, 0);
            RegisterHttpProvider();
            RegisterZipProvider();
        }
    };

    // Init and Final get no pointer to the test, so they log here; a test clears it before each
    // pass it checks.
    static std::vector<std::string> g_Calls;

    // The registry tests need these only as non-null pointers; no archive is mounted with them, so
    // their unset outputs do not matter.
    static ProviderResult Dummy(void*) { return PROVIDER_RESULT_OK; }
    static ProviderResult DummyMount(const qeURI::Parts*, void*, void**) { return PROVIDER_RESULT_OK; }
    static ProviderResult DummySize(void*, uint64_t, const char*, uint32_t*) { return PROVIDER_RESULT_OK; }
    static ProviderResult DummyRead(void*, uint64_t, const char*, uint8_t*, uint32_t) { return PROVIDER_RESULT_OK; }
    static ProviderResult DummyPartial(void*, uint64_t, const char*, uint32_t, uint32_t, uint8_t*, uint32_t*) { return PROVIDER_RESULT_OK; }

    // Fills in the five required functions but leaves m_NameHash alone, which registration has set
    // before it calls the setup function.
    static void SetupComplete(ProviderType* type)
    {
        type->m_Mount = DummyMount;
        type->m_Unmount = Dummy;
        type->m_GetFileSize = DummySize;
        type->m_ReadFile = DummyRead;
        type->m_ReadFilePartial = DummyPartial;
    }

    // N and RESULT are template arguments so that each instance is a separate plain function,
    // which can be registered and recognised in g_Calls.
    template <int N, ProviderResult RESULT>
    ProviderResult Init(InitializeParams*, ProviderType*)
    {
        g_Calls.push_back("init" + std::to_string(N));
        return RESULT;
    }

    template <int N, ProviderResult RESULT>
    ProviderResult Final(FinalizeParams*, ProviderType*)
    {
        g_Calls.push_back("final" + std::to_string(N));
        return RESULT;
    }

    TEST_F(ProviderRegistry, BuiltinTypesAreRegisteredBeforeMain)
    {
        ProviderType* file = FindProviderType(qeHashString64("file"));
        ProviderType* archive = FindProviderType(qeHashString64("archive"));
        EXPECT_EQ(&g_FileProviderType, file);
        EXPECT_EQ(&g_ArchiveProviderType, archive);
        EXPECT_EQ(&g_HttpProviderType, FindProviderType(qeHashString64("http")));
        EXPECT_EQ(&g_ZipProviderType, FindProviderType(qeHashString64("zip")));
        // A name that merely starts with a known one must not match, nor must hash 0, which
        // registration does not allow.
        EXPECT_EQ(nullptr, FindProviderType(qeHashString64("zip2")));
        EXPECT_EQ(nullptr, FindProviderType(0));

        // Only "http" has initialise and finalise functions; both passes succeed.
        InitializeParams init = {};
        FinalizeParams final = {};
        EXPECT_EQ(PROVIDER_RESULT_OK, InitializeProviders(&init));
        EXPECT_EQ(PROVIDER_RESULT_OK, FinalizeProviders(&final));

        ClearProviderTypes();
        EXPECT_EQ(nullptr, FindProviderType(qeHashString64("file")));
    }

    // With a, b and c registered in that order, initialising starts at c and stops when b fails,
    // so a is not reached: init3, init2. Finalising skips c, which has no such function, and stops
    // at b: final2.
    TEST_F(ProviderRegistry, PassesRunNewestFirstAndStopAtTheFirstFailure)
    {
        // Static because the registry keeps the addresses until TearDown clears it, after this
        // body has returned.
        static ProviderType a, b, c;
        ClearProviderTypes();
        RegisterProviderType(&a, "test_a", SetupComplete, Init<1, PROVIDER_RESULT_OK>, Final<1, PROVIDER_RESULT_OK>);
        RegisterProviderType(&b, "test_b", SetupComplete, Init<2, PROVIDER_RESULT_IO_ERROR>, Final<2, PROVIDER_RESULT_NOT_FOUND>);
        RegisterProviderType(&c, "test_c", SetupComplete, Init<3, PROVIDER_RESULT_OK>, 0);
        EXPECT_EQ(&b, FindProviderType(qeHashString64("test_b")));
        EXPECT_EQ(qeHashString64("test_a"), a.m_NameHash);

        InitializeParams init = {};
        g_Calls.clear();
        std::string errors = CaptureErrors([&] { EXPECT_EQ(PROVIDER_RESULT_IO_ERROR, InitializeProviders(&init)); });
        EXPECT_EQ((std::vector<std::string>{"init3", "init2"}), g_Calls);
        EXPECT_NE(std::string::npos, errors.find("ERROR:RESOURCE: Failed to initialize file provider type: ")) << errors;

        FinalizeParams final = {};
        g_Calls.clear();
        errors = CaptureErrors([&] { EXPECT_EQ(PROVIDER_RESULT_NOT_FOUND, FinalizeProviders(&final)); });
        EXPECT_EQ((std::vector<std::string>{"final2"}), g_Calls);
        EXPECT_NE(std::string::npos, errors.find("ERROR:RESOURCE: Failed to finalize file provider type: ")) << errors;
    }

    // Each setup spoils one field of a complete type, so exactly one required-field check can
    // fail. The zero hash is written after registration set the real one, so the check has to come
    // after the setup call.
    static void SetupZeroName(ProviderType* t)       { SetupComplete(t); t->m_NameHash = 0; }
    static void SetupNoMount(ProviderType* t)        { SetupComplete(t); t->m_Mount = 0; }
    static void SetupNoUnmount(ProviderType* t)      { SetupComplete(t); t->m_Unmount = 0; }
    static void SetupNoFileSize(ProviderType* t)     { SetupComplete(t); t->m_GetFileSize = 0; }
    static void SetupNoReadFile(ProviderType* t)     { SetupComplete(t); t->m_ReadFile = 0; }
    static void SetupNoReadPartial(ProviderType* t)  { SetupComplete(t); t->m_ReadFilePartial = 0; }

    TEST(ProviderRegistryDeathTest, RequiredFunctionsAreAsserted)
    {
        // m_Expression is the text of the assertion that has to fail, which ties each setup to its
        // own check.
        struct Case { FProviderSetup m_Setup; const char* m_Expression; };
        static const Case CASES[] = {
            {SetupZeroName, "m_NameHash != 0"},
            {SetupNoMount, "m_Mount != 0"},
            {SetupNoUnmount, "m_Unmount != 0"},
            {SetupNoFileSize, "m_GetFileSize != 0"},
            {SetupNoReadFile, "m_ReadFile != 0"},
            {SetupNoReadPartial, "m_ReadFilePartial != 0"},
        };
        for (const Case& c : CASES)
        {
            static ProviderType type;
            QE_EXPECT_ASSERT(RegisterProviderType(&type, "broken", c.m_Setup, 0, 0), c.m_Expression);
        }
    }

    // ------------------------------------------------------- canonical paths

    TEST(ProviderCanonicalPath, CollapsesSlashesBehindOneLeadingSlash)
    {
        // A null m_Base selects GetCanonicalPath. m_Capacity counts the terminating zero: "a//b"
        // with 3 has room for two characters, "/a".
        struct Case { const char* m_Base; const char* m_Path; uint32_t m_Capacity; const char* m_Expected; };
        static const Case CASES[] = {
            {0, "a//b///c", 64, "/a/b/c"},
            {0, "a/b", 64, "/a/b"},
            {0, "/a/b", 64, "/a/b"},
            {0, "//a//b", 64, "/a/b"},
            {0, "/a/b/", 64, "/a/b/"},        // a trailing '/' stays
            {0, "", 64, "/"},
            {0, "/abcdef", 4, "/a"},          // cut to the capacity ("//a"), then collapsed
            {0, "a//b", 3, "/a"},
            {"base", "x", 64, "base/x"},
            {"base/", "//x//y", 64, "base/x/y"},
            {"/b//c/", "", 64, "/b/c/"},
        };
        for (const Case& c : CASES)
        {
            char out[64];
            // Filling with 'z' shows both a missing terminator and a write past the capacity.
            memset(out, 'z', sizeof(out));
            uint32_t length = c.m_Base ? GetCanonicalPathFromBase(c.m_Base, c.m_Path, out, c.m_Capacity)
                                       : GetCanonicalPath(c.m_Path, out, c.m_Capacity);
            EXPECT_STREQ(c.m_Expected, out) << c.m_Path;
            EXPECT_EQ(strlen(c.m_Expected), length) << c.m_Path;
            // At the full capacity of 64 the index would lie outside the array, so only the
            // shorter cases are checked.
            if (c.m_Capacity < sizeof(out))
            {
                EXPECT_EQ('z', out[c.m_Capacity]) << c.m_Path;   // nothing past the capacity
            }
        }
        // With capacity 0 there is no room even for the terminator, so the byte must stay as it
        // was.
        char untouched = 'z';
        EXPECT_EQ(0u, GetCanonicalPath("a", &untouched, 0));
        EXPECT_EQ('z', untouched);
    }

    // --------------------------------------------------------- file provider

    class ProviderFile : public testing::Test
    {
    protected:
        TempDir m_Dir;
        std::vector<uint8_t> m_Content;

        void SetUp() override
        {
            ASSERT_FALSE(m_Dir.m_Path.empty());
            ASSERT_EQ(0, qeSys::MakeDirectory((m_Dir / "data").c_str()));
            m_Content = MakeContent(100, 7, false);
            ASSERT_TRUE(WriteFile(m_Dir / "data/file.bin", m_Content));
        }

        // The caller owns the archive and has to unmount it. EXPECT does not stop the test, so a
        // failed mount comes back as null and callers assert on the result.
        Archive* Mount()
        {
            qeURI::Parts uri;
            qeURI::Parse(("file:" + m_Dir.m_Path + "/data").c_str(), &uri);
            Archive* archive = 0;
            EXPECT_EQ(PROVIDER_RESULT_OK, CreateMount(&g_FileProviderType, &uri, 0, &archive));
            return archive;
        }
    };

    TEST_F(ProviderFile, MountsOnlyTheFileScheme)
    {
        struct Case { const char* m_Uri; bool m_CanMount; };
        static const Case CASES[] = {
            {"file:/data", true},
            {"file:///data", true},
            {"/data", true},           // no scheme: a file path
            {"filex:/data", false},    // one character more
            {"fil:/data", false},
            {"archive:/data", false},
        };
        for (const Case& c : CASES)
        {
            qeURI::Parts uri;
            qeURI::Parse(c.m_Uri, &uri);
            EXPECT_EQ(c.m_CanMount, CanMount(&g_FileProviderType, &uri)) << c.m_Uri;
            // A non-null start value proves that a failed mount sets the output to null and does
            // not just leave it.
            Archive* archive = (Archive*)1;
            ProviderResult result = CreateMount(&g_FileProviderType, &uri, 0, &archive);
            if (c.m_CanMount)
            {
                ASSERT_EQ(PROVIDER_RESULT_OK, result) << c.m_Uri;
                ASSERT_NE(nullptr, archive);
                qeURI::Parts copy;
                GetArchiveUri(archive, &copy);
                EXPECT_TRUE(copy == uri);
                EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
            }
            else
            {
                EXPECT_EQ(PROVIDER_RESULT_NOT_SUPPORTED, result) << c.m_Uri;
                EXPECT_EQ(nullptr, archive);
                // The unchecked form reaches m_Mount, which refuses as well.
                EXPECT_EQ(PROVIDER_RESULT_NOT_SUPPORTED, CreateMount(&g_FileProviderType, &uri, 0, &archive, false));
                EXPECT_EQ(nullptr, archive);
            }
        }
    }

    TEST_F(ProviderFile, ReadsFilesUnderTheMountedFolder)
    {
        Archive* archive = Mount();
        ASSERT_NE(nullptr, archive);
        const char* path = "/file.bin";
        uint64_t hash = qeHashString64(path);

        uint32_t size = 0;
        EXPECT_EQ(PROVIDER_RESULT_OK, GetArchiveFileSize(archive, hash, path, &size));
        EXPECT_EQ(100u, size);

        std::vector<uint8_t> buffer(100);
        EXPECT_EQ(PROVIDER_RESULT_OK, ReadArchiveFile(archive, hash, path, buffer.data(), 100));
        EXPECT_EQ(m_Content, buffer);

        uint32_t read = 0;
        std::vector<uint8_t> part(100, 0);
        // Asks for 50 bytes from offset 90 of 100. Reading past the end is no error here: the call
        // succeeds and reports the 10 bytes there were.
        EXPECT_EQ(PROVIDER_RESULT_OK, ReadArchiveFilePartial(archive, hash, path, 90, 50, part.data(), &read));
        EXPECT_EQ(10u, read);
        EXPECT_TRUE(std::equal(part.begin(), part.begin() + 10, m_Content.begin() + 90));

        // The whole file into a buffer half its size: an I/O error, not "missing".
        std::vector<uint8_t> small(50);
        EXPECT_EQ(PROVIDER_RESULT_IO_ERROR, ReadArchiveFile(archive, hash, path, small.data(), 50));

        const char* missing = "/missing.bin";
        // All three calls must answer alike for a missing file, and differently from the I/O error
        // above, so a caller can tell the two apart.
        EXPECT_EQ(PROVIDER_RESULT_NOT_FOUND, GetArchiveFileSize(archive, qeHashString64(missing), missing, &size));
        EXPECT_EQ(PROVIDER_RESULT_NOT_FOUND, ReadArchiveFile(archive, qeHashString64(missing), missing, buffer.data(), 100));
        EXPECT_EQ(PROVIDER_RESULT_NOT_FOUND, ReadArchiveFilePartial(archive, qeHashString64(missing), missing, 0, 10, buffer.data(), &read));

        // A path longer than the host path buffer is missing, never a cut path.
        std::string long_path = "/" + std::string(1100, 'a');
        // The path has 1101 characters with its slash. The warning is what sets this case apart
        // from a file that just is not there.
        std::string output = CaptureOutput([&] {
            EXPECT_EQ(PROVIDER_RESULT_NOT_FOUND, GetArchiveFileSize(archive, 0, long_path.c_str(), &size));
        });
        EXPECT_NE(std::string::npos, output.find("WARNING:RESOURCE: Resource path too long: ")) << output;

        EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
    }

    // The caller sizes its buffer by a size query made before the read. A file
    // that changed size since (an editor saving it during a hot reload) fails
    // the read: bytes of an earlier load must never pass for the file's tail.
    TEST_F(ProviderFile, FileResizedSinceTheSizeQueryFailsTheRead)
    {
        Archive* archive = Mount();
        ASSERT_NE(nullptr, archive);
        const char* path = "/file.bin";
        uint64_t hash = qeHashString64(path);
        struct Case
        {
            uint32_t       m_NewSize;
            ProviderResult m_Result;
        };
        // m_Content is 100 bytes long. Shrinking to 60 or 0 and growing to 120 all fail, while new
        // bytes of the same size pass, because only a change of size is detected.
        const Case cases[] = {{60, PROVIDER_RESULT_IO_ERROR}, {0, PROVIDER_RESULT_IO_ERROR}, {120, PROVIDER_RESULT_IO_ERROR},
                              {100, PROVIDER_RESULT_OK}};
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_NewSize);
            // Puts the 100 bytes back first, since the case before may have left a file of another
            // size.
            ASSERT_TRUE(WriteFile(m_Dir / "data/file.bin", m_Content));
            uint32_t size = 0;
            ASSERT_EQ(PROVIDER_RESULT_OK, GetArchiveFileSize(archive, hash, path, &size));
            ASSERT_EQ(100u, size);

            std::vector<uint8_t> content = MakeContent(c.m_NewSize, 9, false);
            ASSERT_TRUE(WriteFile(m_Dir / "data/file.bin", content));
            std::vector<uint8_t> buffer(size, 0xEE);   // what an earlier load left
            std::string output = CaptureOutput([&] { EXPECT_EQ(c.m_Result, ReadArchiveFile(archive, hash, path, buffer.data(), size)); });
            if (c.m_Result == PROVIDER_RESULT_OK)
            {
                // Must be the new bytes; neither the old content nor the 0xEE fill may remain.
                EXPECT_EQ(content, buffer);
            }
            else if (c.m_NewSize < size)
            {
                EXPECT_NE(std::string::npos, output.find("WARNING:RESOURCE: Resource file changed while it was read: ")) << output;
            }
        }
        EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
    }

    TEST_F(ProviderFile, HasNoManifestAndNoWriting)
    {
        Archive* archive = Mount();
        ASSERT_NE(nullptr, archive);
        HManifest manifest = 0;
        EXPECT_EQ(PROVIDER_RESULT_NOT_SUPPORTED, GetArchiveManifest(archive, &manifest));
        uint8_t byte = 1;
        // Refusing a write is logged as an error, whereas for the missing manifest the result code
        // alone is checked.
        std::string errors = CaptureErrors([&] {
            EXPECT_EQ(PROVIDER_RESULT_NOT_SUPPORTED, WriteArchiveFile(archive, "/x", &byte, 1));
        });
        EXPECT_NE(std::string::npos, errors.find("' doesn't support writing files")) << errors;
        EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
    }

    TEST(ProviderMount, FromProviderDataHasAZeroUri)
    {
        int data = 0;
        Archive* archive = 0;
        // No URI is parsed and the given pointer becomes m_Data as it is; no file is read through
        // it here, so the address of an int will do.
        ASSERT_EQ(PROVIDER_RESULT_OK, CreateMountFromProviderData(&g_FileProviderType, &data, &archive));
        EXPECT_EQ(&g_FileProviderType, archive->m_Type);
        EXPECT_EQ(&data, archive->m_Data);
        qeURI::Parts uri;
        // The 0x55 fill proves that GetArchiveUri writes the zeros itself and that they are not
        // left over from the stack.
        memset(&uri, 0x55, sizeof(uri));
        GetArchiveUri(archive, &uri);
        qeURI::Parts zero;
        // memset clears padding too, which the comparison of the whole struct by memcmp needs.
        memset(&zero, 0, sizeof(zero));
        EXPECT_EQ(0, memcmp(&zero, &uri, sizeof(uri)));
        free(archive);   // the data is not the file provider's own: only the record goes
    }
}
