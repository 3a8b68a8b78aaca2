/*
 * Packs zip files with an outside tool, mounts them through the zip provider and checks what can
 * be read back, first straight through the archive calls and then through a resource factory. One
 * archive and its zip are built once for the provider tests and shared through static members, so
 * tests that need broken zips write them to a temporary folder of their own. Small helpers mount a
 * URI, read a whole resource or read a range, and hand back the provider's result for the test to
 * judge. The order is pack, mount, read, unmount, and the zip provider has to be registered before
 * it can be looked up by name.
 */
#include <gtest/gtest.h>

#include <algorithm>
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

    // Runs the zip packer; arguments are passed to the shell as they are.
    int RunZipTool(const std::string& out_zip, const std::string& arguments)
    {
        // The output path is put in single quotes here, but the arguments are not quoted at all. A
        // caller must quote any value holding a space itself, as with 'text:stored member', or the
        // shell would split it into two arguments.
        std::string command = std::string(QE_ARCHIVE_PYTHON) + " " + QE_RESOURCE_ZIP_TOOL + " '" + out_zip + "' " + arguments;
        int status = system(command.c_str());
        // system() returns a wait status and not the exit code, so it has to be unpacked. A tool
        // ended by a signal gives -1, which fails the callers' comparison with 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Gives the name under which a listed resource is stored in the zip: the hash of its content
    // in hex. Tests use it to ask for such a member directly or to pick the one to resize.
    std::string HexName(const std::vector<uint8_t>& content)
    {
        std::vector<uint8_t> hash = ContentHash(content);
        // 20 hash bytes give 40 hex digits, and one more char holds the terminator.
        char text[41];
        BytesToHexString(hash.data(), 20, text, sizeof(text));
        return text;
    }

    std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

    // The standard archive entries packed into a zip beside plain members.
    class ProviderZip : public testing::Test
    {
    protected:
        // Shared by the tests of the suite and only read by them; valid from SetUpTestSuite to
        // TearDownTestSuite.
        static TempDir* s_Dir;
        // Expected content of each standard entry, in the order of STANDARD_ENTRIES, so one index
        // serves both.
        static std::vector<std::vector<uint8_t>> s_Contents;

        static void SetUpTestSuite()
        {
            s_Dir = new TempDir();
            s_Contents.clear();
            ASSERT_TRUE(BuildArchive(*s_Dir, STANDARD_ENTRIES, STANDARD_ENTRY_COUNT, "", &s_Contents));
            // The two extra members differ on purpose: one name lacks the leading slash and the
            // other has it, and only the second is asked to be stored. That covers both name forms
            // and both ways of holding data in the zip.
            ASSERT_EQ(0, RunZipTool(*s_Dir / "game.zip", "--archive '" + s_Dir->m_Path + "'" +
                                                          " --member a/b.txt text:bee --stored-member /c.txt 'text:stored member'"));
        }

        static void TearDownTestSuite()
        {
            delete s_Dir;
            s_Dir = 0;
        }

        void SetUp() override
        {
            // Registry tests empty the registry and put back what they know.
            RegisterZipProvider();
        }

        // Mounts a URI and checks the result against the expected one. A mismatch is recorded but
        // does not stop the test, so callers that go on to use the archive must first assert that
        // it is not null, and must unmount it afterwards.
        static Archive* Mount(const std::string& uri_text, ProviderResult expected = PROVIDER_RESULT_OK)
        {
            qeURI::Parts uri;
            qeURI::Parse(uri_text.c_str(), &uri);
            // Starting from null lets the failure tests see that a failed mount hands out no
            // archive.
            Archive* archive = 0;
            EXPECT_EQ(expected, CreateMount(&g_ZipProviderType, &uri, 0, &archive)) << uri_text;
            return archive;
        }

        // Asks for the size first and reads into a buffer of just that size. If the size call
        // fails, its result is returned and the output keeps its former content.
        static ProviderResult ReadWhole(Archive* archive, const char* path, std::vector<uint8_t>* out)
        {
            uint64_t hash = qeHashString64(path);
            uint32_t size = 0;
            ProviderResult result = GetArchiveFileSize(archive, hash, path, &size);
            if (result != PROVIDER_RESULT_OK)
                return result;
            // The filler makes bytes that the provider did not write show up as a difference when
            // the content is compared.
            out->assign(size, 0xCD);
            return ReadArchiveFile(archive, hash, path, out->data(), size);
        }

        // Reads a range and shrinks the output to the count the provider reports, so the vector's
        // size tells the caller how much was read.
        static ProviderResult ReadPart(Archive* archive, const char* path, uint32_t offset, uint32_t size, std::vector<uint8_t>* out)
        {
            out->assign(size, 0xCD);
            // A start value that no real read here can give. The check below thus proves that the
            // provider sets the count, on failures too, and the resize depends on that.
            uint32_t read = 0xFFFFFFFF;
            ProviderResult result = ReadArchiveFilePartial(archive, qeHashString64(path), path, offset, size, out->data(), &read);
            EXPECT_NE(0xFFFFFFFFu, read);
            out->resize(read);
            return result;
        }
    };

    TempDir* ProviderZip::s_Dir = 0;
    std::vector<std::vector<uint8_t>> ProviderZip::s_Contents;

    TEST_F(ProviderZip, IsRegisteredAndTakesZipSchemeOrZipExtension)
    {
        EXPECT_EQ(&g_ZipProviderType, FindProviderType(qeHashString64("zip")));
        struct Case { const char* m_Uri; bool m_CanMount; };
        // The zip scheme is enough with any path. With another scheme, or none, the path must end
        // in exactly ".zip": upper case, "zip2" or a further path part after it are refused.
        const Case cases[] = {
            {"zip:/data/game", true},
            {"zip:/data/game.bin", true},
            {"file:/data/game.zip", true},
            {"/data/game.zip", true},
            {"file:/data/game.ZIP", false},
            {"file:/data/game.zip2", false},
            {"file:/data/game.zip/more", false},
            {"zip2:/data/game", false},
            {"archive:/data/game.qeanifest", false},
        };
        for (const Case& c : cases)
        {
            qeURI::Parts uri;
            qeURI::Parse(c.m_Uri, &uri);
            EXPECT_EQ(c.m_CanMount, CanMount(&g_ZipProviderType, &uri)) << c.m_Uri;
        }
        // A URI the provider refuses must also fail when mounted, and must leave the archive
        // pointer null.
        qeURI::Parts uri;
        qeURI::Parse("file:/data/game.ZIP", &uri);
        Archive* archive = 0;
        EXPECT_EQ(PROVIDER_RESULT_NOT_SUPPORTED, CreateMount(&g_ZipProviderType, &uri, 0, &archive, false));
        EXPECT_EQ(nullptr, archive);
    }

    TEST_F(ProviderZip, ServesListedResourcesAndPlainMembers)
    {
        Archive* archive = Mount("zip:" + (*s_Dir / "game.zip"));
        ASSERT_NE(nullptr, archive);

        HManifest manifest = 0;
        ASSERT_EQ(PROVIDER_RESULT_OK, GetArchiveManifest(archive, &manifest));
        ASSERT_NE(nullptr, manifest);
        // The plain members do not add to this count; they can be read but are not in the
        // manifest.
        EXPECT_EQ(STANDARD_ENTRY_COUNT, manifest->m_YDFData->m_Resources.m_Count);

        // Plain, compressed, encrypted, both, empty and incompressible noise.
        for (uint32_t i = 0; i < STANDARD_ENTRY_COUNT; ++i)
        {
            SCOPED_TRACE(STANDARD_ENTRIES[i].m_Url);
            std::vector<uint8_t> bytes;
            ASSERT_EQ(PROVIDER_RESULT_OK, ReadWhole(archive, STANDARD_ENTRIES[i].m_Url, &bytes));
            EXPECT_EQ(s_Contents[i], bytes);
        }

        // Plain members are found under "/" + name; a leading '/' is not doubled.
        std::vector<uint8_t> bytes;
        ASSERT_EQ(PROVIDER_RESULT_OK, ReadWhole(archive, "/a/b.txt", &bytes));
        EXPECT_EQ(Bytes("bee"), bytes);
        ASSERT_EQ(PROVIDER_RESULT_OK, ReadWhole(archive, "/c.txt", &bytes));
        EXPECT_EQ(Bytes("stored member"), bytes);

        // A member claimed by the manifest is not served under its hex name;
        // the manifest member itself is an unclaimed, plain member.
        std::string hex = "/" + HexName(s_Contents[0]);
        // The same bytes were served above under their URL, so this shows that the lookup hides
        // the hex name and not that the member is absent.
        EXPECT_EQ(PROVIDER_RESULT_NOT_FOUND, ReadWhole(archive, hex.c_str(), &bytes));
        EXPECT_EQ(PROVIDER_RESULT_OK, ReadWhole(archive, "/liveupdate.game.qeanifest", &bytes));
        EXPECT_EQ(PROVIDER_RESULT_NOT_FOUND, ReadWhole(archive, "/missing.txt", &bytes));
        // This is the member's name as it was packed, yet it is not found: lookups need the
        // leading slash.
        EXPECT_EQ(PROVIDER_RESULT_NOT_FOUND, ReadWhole(archive, "a/b.txt", &bytes));

        // Buffers smaller than the resource.
        uint32_t size = 0;
        ASSERT_EQ(PROVIDER_RESULT_OK, GetArchiveFileSize(archive, qeHashString64("/plain.txt"), "/plain.txt", &size));
        ASSERT_EQ(1000u, size);
        // One byte less than the 1000 asserted above. The next check does the same for a plain
        // member, offering 2 bytes for the 3 of "bee".
        std::vector<uint8_t> small(999);
        EXPECT_EQ(PROVIDER_RESULT_INVALID, ReadArchiveFile(archive, qeHashString64("/plain.txt"), "/plain.txt", small.data(), 999));
        EXPECT_EQ(PROVIDER_RESULT_INVALID, ReadArchiveFile(archive, qeHashString64("/a/b.txt"), "/a/b.txt", small.data(), 2));

        EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
    }

    TEST_F(ProviderZip, PartialReadsGiveTheStoredBytesOfTheResource)
    {
        // The same zip is mounted here through the file scheme, so the extension alone selects the
        // provider.
        Archive* archive = Mount("file:" + (*s_Dir / "game.zip"));
        ASSERT_NE(nullptr, archive);
        struct Case
        {
            const char* m_Path;
            uint32_t    m_Offset;
            uint32_t    m_Size;
            std::string m_Expected;   // empty: the standard content of /plain.txt
            uint32_t    m_Count;
        };
        const std::vector<uint8_t>& plain = s_Contents[0];
        // Offsets count from the start of the resource, not of its member, which begins with a
        // 16-byte header. Reading 100 bytes at 990 of 1000 leaves 10; offset 7 of "stored member"
        // leaves the 6 bytes of "member"; offset 3 of "bee" is its end and gives 0.
        const Case cases[] = {
            {"/plain.txt", 0, 10, "", 10},
            {"/plain.txt", 990, 100, "", 10},   // clipped at the end of the resource, not of the member
            {"/plain.txt", 1000, 10, "", 0},    // at the end: nothing, as other providers read
            {"/plain.txt", 5000, 10, "", 0},
            {"/c.txt", 7, 100, "member", 6},    // stored member
            {"/a/b.txt", 1, 1, "e", 1},         // deflated member
            {"/a/b.txt", 3, 1, "", 0},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.m_Path) + " @" + std::to_string(c.m_Offset));
            std::vector<uint8_t> part;
            // Starting at or beyond the end is a success with no bytes, not an error.
            ASSERT_EQ(PROVIDER_RESULT_OK, ReadPart(archive, c.m_Path, c.m_Offset, c.m_Size, &part));
            ASSERT_EQ(c.m_Count, part.size());
            if (!c.m_Expected.empty())
            {
                EXPECT_EQ(Bytes(c.m_Expected), part);
            }
            else if (c.m_Count)
            {
                // Reached only when bytes are expected. The guard matters for the case at offset
                // 5000, where stepping that far into the 1000 bytes of content would leave the
                // vector.
                EXPECT_TRUE(std::equal(part.begin(), part.end(), plain.begin() + c.m_Offset));
            }
        }
        std::vector<uint8_t> part;
        EXPECT_EQ(PROVIDER_RESULT_NOT_FOUND, ReadPart(archive, "/missing.txt", 0, 10, &part));
        EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
    }

    TEST_F(ProviderZip, MountFailuresGiveTheirResultAndLeaveNothingOpen)
    {
        TempDir dir;
        ASSERT_EQ(0, RunZipTool(dir / "plain.zip", "--member a.txt text:a"));
        ASSERT_EQ(0, RunZipTool(dir / "no_manifest.zip", "--archive '" + s_Dir->m_Path + "' --no-manifest"));
        // WriteFile gives true on success, which is turned into 0 here to match the checks around
        // it.
        ASSERT_EQ(0, WriteFile(dir / "garbage", Bytes("not a manifest")) ? 0 : 1);
        ASSERT_EQ(0, RunZipTool(dir / "bad_manifest.zip", "--archive '" + s_Dir->m_Path + "' --manifest-bytes 'file:" + (dir / "garbage") + "'"));
        // Begins with the letters of a zip signature but has no zip structure, so opening it fails
        // just as for a file that does not exist.
        ASSERT_TRUE(WriteFile(dir / "not_a.zip", Bytes("PK but not really a zip archive at all")));

        struct Case
        {
            std::string    m_File;
            ProviderResult m_Result;
            const char*    m_Error;   // ERROR line
            const char*    m_Info;    // INFO line, or null
        };
        // The first two fail while opening the zip, the others only when the manifest is fetched
        // or parsed. Only those later ones expect the INFO line, whose number goes with the
        // result: -2 for not found, -4 for invalid.
        const Case cases[] = {
            {"missing.zip", PROVIDER_RESULT_NOT_FOUND, "Could not open zip resource '", 0},
            {"not_a.zip", PROVIDER_RESULT_NOT_FOUND, "Could not open zip resource '", 0},
            {"plain.zip", PROVIDER_RESULT_NOT_FOUND, "Failed to find entry 'liveupdate.game.qeanifest'", "Could not load manifest (-2)"},
            {"no_manifest.zip", PROVIDER_RESULT_NOT_FOUND, "Failed to find entry 'liveupdate.game.qeanifest'", "Could not load manifest (-2)"},
            {"bad_manifest.zip", PROVIDER_RESULT_INVALID, "Could not read manifest 'liveupdate.game.qeanifest' from archive", "Could not load manifest (-4)"},
        };
        // Counted after the zips are packed and compared after all mounts have failed, so a file
        // left open on any of these paths changes the number.
        int files_before = CountOpenFiles();
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_File);
            std::string output;
            // Errors and normal output are captured separately, so the two captures are nested
            // around a single mount.
            std::string errors = CaptureErrors([&] {
                output = CaptureOutput([&] { EXPECT_EQ(nullptr, Mount("zip:" + (dir / c.m_File), c.m_Result)); });
            });
            EXPECT_NE(std::string::npos, errors.find(c.m_Error)) << errors;
            // Null means that the INFO output is not checked, not that it must be empty.
            if (c.m_Info)
            {
                EXPECT_NE(std::string::npos, output.find(c.m_Info)) << output;
            }
        }
        EXPECT_EQ(files_before, CountOpenFiles());
    }

    // Listed members must be their 16-byte header and exactly the stored
    // bytes the manifest announces: anything else is a read error, never a
    // read past the member or the caller's buffer, nor a buffer partly filled.
    TEST_F(ProviderZip, DamagedListedMembersAreReadErrors)
    {
        // Index order of the standard entries: 0 plain (1000), 1 compressed,
        // 2 encrypted (777), 3 both, 4 empty, 5 noise.
        struct Case
        {
            uint32_t m_Entry;
            int64_t  m_Delta;        // bytes added to the member's correct size
            int64_t  m_Absolute;     // or this size when not negative
        };
        // An absolute size wins over the delta, so rows that use the delta carry -1 in the last
        // column. Zero is a valid absolute size, as in the row for the empty entry, whose correct
        // member is still 16 bytes long.
        const Case cases[] = {
            {0, 0, 8},      // shorter than the header
            {0, 0, 15},
            {4, 0, 0},      // empty member where a header is due
            {0, -1, -1},    // one stored byte short
            {0, 1, -1},     // one byte too many: would overrun the caller's buffer
            {2, -1, -1},    // encrypted
            {1, -1, -1},    // compressed: the member must hold compressed_size bytes
            {1, 1, -1},
            {3, 1, -1},
        };

        // The correct member sizes, read from a zip mount's members.
        TempDir dir;
        std::string arguments = "--archive '" + s_Dir->m_Path + "'";
        // This undamaged mount stays open until the loop is done, because each round looks up its
        // entry in this manifest.
        Archive* good = Mount("zip:" + (*s_Dir / "game.zip"));
        ASSERT_NE(nullptr, good);
        HManifest manifest = 0;
        ASSERT_EQ(PROVIDER_RESULT_OK, GetArchiveManifest(good, &manifest));

        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        {
            const Case& c = cases[i];
            const char* url = STANDARD_ENTRIES[c.m_Entry].m_Url;
            SCOPED_TRACE(std::string(url) + " case " + std::to_string(i));
            const qeResourceYDF::ResourceEntry* resource = FindManifestEntry(manifest, qeHashString64(url));
            ASSERT_NE(nullptr, resource);
            // Compression decides which size counts; encryption alone does not change it, so entry
            // 2 uses its plain 777.
            uint32_t stored = (resource->m_Flags & qeResourceYDF::COMPRESSED) ? resource->m_CompressedSize : resource->m_Size;
            // For entry 0 with 1000 stored bytes, a delta of -1 gives 16 + 1000 - 1 = 1015 and a
            // delta of 1 gives 1017. For entry 2 it is 16 + 777 - 1 = 792.
            int64_t member_size = c.m_Absolute >= 0 ? c.m_Absolute : 16 + (int64_t)stored + c.m_Delta;

            std::string zip = dir / ("damaged" + std::to_string(i) + ".zip");
            ASSERT_EQ(0, RunZipTool(zip, arguments + " --resize " + HexName(s_Contents[c.m_Entry]) + " " + std::to_string(member_size)));
            // Mounting still succeeds with a damaged member; the wrong size is reported when that
            // resource is read.
            Archive* archive = Mount("zip:" + zip);
            ASSERT_NE(nullptr, archive);

            std::vector<uint8_t> bytes;
            std::string errors = CaptureErrors([&] { EXPECT_EQ(PROVIDER_RESULT_IO_ERROR, ReadWhole(archive, url, &bytes)); });
            EXPECT_NE(std::string::npos, errors.find("Zip member of resource '" + std::string(url) + "' has")) << errors;
            // A larger buffer does not make the member acceptable either.
            std::vector<uint8_t> large(resource->m_Size + 64);
            std::vector<uint8_t> part;
            errors = CaptureErrors([&] {
                // Called directly, without asking for the size first as ReadWhole does, so the
                // read itself has to refuse the member.
                EXPECT_EQ(PROVIDER_RESULT_IO_ERROR, ReadArchiveFile(archive, qeHashString64(url), url, large.data(), (uint32_t)large.size()));
                // For a member of 1015 bytes this range is fully present, and it must be refused
                // all the same: the whole member's size counts, not just the part asked for.
                EXPECT_EQ(PROVIDER_RESULT_IO_ERROR, ReadPart(archive, url, 0, 16, &part));
            });
            // ReadPart cuts the vector to the reported count, so this checks that the failed read
            // reported zero bytes.
            EXPECT_TRUE(part.empty());

            // The other resources of the zip still read.
            uint32_t other = (c.m_Entry + 1) % STANDARD_ENTRY_COUNT;
            ASSERT_EQ(PROVIDER_RESULT_OK, ReadWhole(archive, STANDARD_ENTRIES[other].m_Url, &bytes));
            EXPECT_EQ(s_Contents[other], bytes);
            EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(archive));
        }
        EXPECT_EQ(PROVIDER_RESULT_OK, UnmountArchive(good));
    }

    // ------------------------------------------------------------ factory

    class ZipFactory : public qeFactoryTest::FactoryFixture
    {
    };

    TEST_F(ZipFactory, FactoryLoadsResourcesFromAZipMount)
    {
        // This fixture does not share the SetUp of ProviderZip, and the mount below finds the
        // provider through the registry.
        RegisterZipProvider();
        // "/shared.tres" is in both the folder and the zip: the zip mount,
        // above the base, serves it.
        WriteData("/shared.tres", "from the folder");
        WriteData("/folder.tres", "only in the folder");
        ASSERT_TRUE(qeFactoryTest::BuildTextArchive(m_Dir, {{"/shared.tres", "ce", "from the zip"}, {"/listed.tres", "c", "listed text"}}, ""));
        ASSERT_EQ(0, RunZipTool(m_Dir / "game.zip", "--archive '" + m_Dir.m_Path + "' --member plain/member.tres 'text:a plain member'"));

        m_Factory = MakeFactory(DataUri());
        ASSERT_NE(nullptr, m_Factory);
        qeURI::Parts uri;
        qeURI::Parse(("zip:" + (m_Dir / "game.zip")).c_str(), &uri);
        Archive* archive = 0;
        ASSERT_EQ(PROVIDER_RESULT_OK, CreateMount(FindProviderType(qeHashString64("zip")), &uri, 0, &archive));
        ASSERT_EQ(RESULT_OK, AddMount(GetMounts(m_Factory), qeHashString64("zip"), archive, 10));

        struct Case { const char* m_Path; const char* m_Text; };
        // In order: a listed resource that hides the folder's file, a listed one found only in the
        // zip, a plain member, and one the zip lacks, which falls through to the folder.
        const Case cases[] = {
            {"/shared.tres", "from the zip"},
            {"/listed.tres", "listed text"},
            {"/plain/member.tres", "a plain member"},
            {"/folder.tres", "only in the folder"},
        };
        // Resources are kept until the end and then released together, so each stays loaded while
        // the later ones are fetched.
        std::vector<void*> loaded;
        for (const Case& c : cases)
        {
            void* resource = 0;
            ASSERT_EQ(RESULT_OK, Get(m_Factory, c.m_Path, &resource)) << c.m_Path;
            EXPECT_EQ(c.m_Text, qeFactoryTest::TextOf(resource)) << c.m_Path;
            loaded.push_back(resource);
        }
        void* missing = 0;
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, Get(m_Factory, "/nowhere.tres", &missing));

        // A range read through the factory reaches the zip's partial read.
        qeArray<uint8_t> buffer;
        uint32_t file_size = 0, read = 0;
        // Skips "a " and takes the next 5 of the 14 bytes of "a plain member", which gives
        // "plain". The file size reported is that of the whole resource, not of the range.
        ASSERT_EQ(RESULT_OK, LoadResourceToBufferWithOffset(m_Factory, "/plain/member.tres", "/plain/member.tres", 2, 5,
                                                            &file_size, &read, &buffer));
        EXPECT_EQ(14u, file_size);
        ASSERT_EQ(5u, read);
        // The length is passed because the buffer holds raw bytes with no terminator.
        EXPECT_EQ("plain", std::string((const char*)buffer.Begin(), 5));

        for (void* resource : loaded)
            Release(m_Factory, resource);
    }
}
