/*
 * Tests the resource factory from the outside: loading by path, reference counts, nested loads,
 * limits, mounts and creation settings. The fixtures make a factory over a folder of files or an
 * archive and register a test type whose callbacks record what happened in g_State; a test then
 * compares the returned result, the object's text, those counters and the log. File texts drive
 * the callbacks: an "include" line makes a create load another resource, which the object then
 * holds until it is destroyed. One factory can exist at a time because of its named socket, so a
 * test that needs other parameters deletes the current one first.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include <qesdk/resource/archive.h>
#include <qesdk/resource/manifest.h>
#include <qesdk/resource/preloader.h>
#include <qesdk/resource/resource.h>
#include <qesdk/ylib/configfile.h>
#include <qetest/assert_death.h>

#include "resource/mount.h"
#include "test_factory_helpers.h"

namespace
{
    using namespace qeResource;
    using namespace qeFactoryTest;

    // The same resources behind a folder mount and behind an archive.
    static const std::vector<ArchiveFile> STANDARD_FILES = {
        {"/a.tres", "-", "alpha"},
        {"/b.tres", "c", "beta"},
        {"/c.tres", "ce", "gamma"},
        {"/bad.tres", "-", "bad file"},
        {"/self.tres", "-", "include /self.tres\n"},
        {"/loop1.tres", "-", "include /loop2.tres\n"},
        {"/loop2.tres", "-", "include /loop1.tres\n"},
        {"/outer.tres", "-", "outer\ninclude /b.tres\n"},
    };

    // Runs the same tests over both storage forms: the parameter is false for a folder mount and
    // true for an archive.
    class FactoryBackend : public FactoryFixture, public testing::WithParamInterface<bool>
    {
    protected:
        bool IsArchive() const { return GetParam(); }

        // Puts the same files into the chosen storage and opens a factory on it. max_resources is
        // lowered by the test that fills the resource table.
        void Build(uint32_t max_resources = 1024)
        {
            if (IsArchive())
            {
                ASSERT_TRUE(BuildTextArchive(m_Dir, STANDARD_FILES, ""));
                m_Factory = MakeFactory("archive:" + (m_Dir / "game.qeanifest"), max_resources);
            }
            else
            {
                for (const ArchiveFile& file : STANDARD_FILES)
                    WriteData(file.m_Url, file.m_Text);
                m_Factory = MakeFactory(DataUri(), max_resources);
            }
            ASSERT_TRUE(m_Factory != 0);
            // The base archive exists for the archive form alone, so this catches a factory that
            // silently used the other kind of mount.
            EXPECT_EQ(IsArchive(), GetBaseArchive(m_Factory) != 0);
        }
    };

    // The name generator makes the parameter readable in the test names, as Folder and Archive.
    INSTANTIATE_TEST_SUITE_P(Factory, FactoryBackend, testing::Values(false, true),
                             [](const testing::TestParamInfo<bool>& info) { return info.param ? "Archive" : "Folder"; });

    TEST_P(FactoryBackend, TwoGetsCreateOnceAndReleaseFreesAtZero)
    {
        Build();
        void* first = 0;
        void* second = 0;
        void* third = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &first));
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &second));
        EXPECT_EQ(first, second);
        EXPECT_EQ(1, g_State.m_Creates);
        EXPECT_EQ(2u, GetRefCount(m_Factory, first));
        EXPECT_EQ("alpha", TextOf(first));

        // Doubled slashes name the same resource.
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "//a.tres", &third));
        EXPECT_EQ(first, third);
        EXPECT_EQ(3u, GetRefCount(m_Factory, first));

        // Compressed and encrypted entries read back too.
        void* beta = 0;
        void* gamma = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/b.tres", &beta));
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/c.tres", &gamma));
        EXPECT_EQ("beta", TextOf(beta));
        EXPECT_EQ("gamma", TextOf(gamma));
        Release(m_Factory, beta);
        Release(m_Factory, gamma);

        // The three gets of this path hold three references. Two releases leave one, so the
        // destroy count still comes from the other two resources.
        Release(m_Factory, first);
        Release(m_Factory, first);
        EXPECT_EQ(2, g_State.m_Destroys);   // only b and c are gone
        EXPECT_EQ(1u, GetRefCount(m_Factory, first));
        Release(m_Factory, first);
        EXPECT_EQ(3, g_State.m_Destroys);
        // The object is gone by now and the pointer serves merely as a key: an address the factory
        // does not know has a count of 0.
        EXPECT_EQ(0u, GetRefCount(m_Factory, first));
        EXPECT_EQ(0u, GetResourceCount(m_Factory));
    }

    TEST_P(FactoryBackend, FailuresGiveTheirResultAndLineAndKeepTablesConsistent)
    {
        Build();
        // One slash, 1100 letters and the five characters of the extension make 1106, the length
        // the expected line reports.
        const std::string long_path = "/" + std::string(1100, 'x') + ".tres";
        struct Case
        {
            std::string m_Path;
            Result      m_Result;
            std::string m_Line;
        };
        const Case cases[] = {
            {"/missing.tres", RESULT_RESOURCE_NOT_FOUND, "WARNING:RESOURCE: Unable to create resource: /missing.tres: RESOURCE_NOT_FOUND"},
            {"/bad.tres", RESULT_FORMAT_ERROR, "WARNING:RESOURCE: Unable to create resource: /bad.tres: FORMAT_ERROR"},
            {"/a.unknown", RESULT_UNKNOWN_RESOURCE_TYPE, "ERROR:RESOURCE: Unknown resource type: unknown (/a.unknown)"},
            {"/noext", RESULT_MISSING_FILE_EXTENSION, "WARNING:RESOURCE: Unable to load resource: '/noext'. Missing file extension."},
            {"", RESULT_RESOURCE_NOT_FOUND, "ERROR:RESOURCE: Empty resource path"},
            {"a.tres", RESULT_RESOURCE_NOT_FOUND, "ERROR:RESOURCE: Resource path is not absolute (a.tres)"},
            {"/../a.tres", RESULT_RESOURCE_NOT_FOUND, "ERROR:RESOURCE: Resource path must not contain '..' (/../a.tres)"},
            {"/x/../../a.tres", RESULT_RESOURCE_NOT_FOUND, "ERROR:RESOURCE: Resource path must not contain '..'"},
            {long_path, RESULT_RESOURCE_NOT_FOUND, "ERROR:RESOURCE: Resource path is too long (1106 characters, at most 1022)"},
        };
        for (const Case& c : cases)
        {
            // The path is cut for the trace because one case is more than a thousand characters
            // long.
            SCOPED_TRACE(c.m_Path.substr(0, 40));
            ClearLog();
            // Starting from a value that is not null shows that a failed get writes null itself.
            void* resource = (void*)1;
            EXPECT_EQ(c.m_Result, Get(m_Factory, c.m_Path.c_str(), &resource));
            EXPECT_EQ(nullptr, resource);
            EXPECT_NE(std::string::npos, Log().find(c.m_Line)) << Log();
            // After each failure neither a table entry nor a live object may remain, even for
            // /bad.tres, which is refused as late as the create step.
            EXPECT_EQ(0u, GetResourceCount(m_Factory));
            EXPECT_TRUE(g_State.m_Live.empty());
        }

        // The good resources load afterwards.
        void* a = 0;
        void* outer = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/outer.tres", &outer));
        // /outer.tres includes /b.tres, so two gets make three resources. Releasing the outer one
        // also lets go of the included one, which is why two releases empty the table.
        EXPECT_EQ(3u, GetResourceCount(m_Factory));
        Release(m_Factory, outer);
        Release(m_Factory, a);
        EXPECT_EQ(0u, GetResourceCount(m_Factory));
    }

    TEST_P(FactoryBackend, ResourceThatNeedsItselfGivesLoopErrorWithChain)
    {
        Build();
        struct Case
        {
            const char*              m_Path;
            std::vector<std::string> m_Chain;
        };
        // The chain starts at 0 with the path that was asked for and ends with the request that
        // closed the loop, so the repeated path appears twice.
        const Case cases[] = {
            {"/self.tres", {"0: /self.tres", "1: /self.tres"}},
            {"/loop1.tres", {"0: /loop1.tres", "1: /loop2.tres", "2: /loop1.tres"}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Path);
            ClearLog();
            void* resource = 0;
            EXPECT_EQ(RESULT_RESOURCE_LOOP_ERROR, Get(m_Factory, c.m_Path, &resource));
            std::string log = Log();
            std::string expected = "ERROR:RESOURCE: Self referring resource detected\nERROR:RESOURCE: Reference chain:\n";
            for (const std::string& line : c.m_Chain)
                expected += "ERROR:RESOURCE: " + line + "\n";
            EXPECT_NE(std::string::npos, log.find(expected)) << log;
            EXPECT_EQ(0u, GetResourceCount(m_Factory));
            // The nested failures have to unwind the depth count completely; a remainder would
            // shorten the nesting left for later loads.
            EXPECT_EQ(0u, m_Factory->m_LoadDepth);
        }
        void* a = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
        Release(m_Factory, a);
    }

    TEST_P(FactoryBackend, NestedLoadsHoldTheirIncludes)
    {
        Build();
        void* outer = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/outer.tres", &outer));
        // The single reference here belongs to the outer object, as the test has not asked for
        // /b.tres yet.
        EXPECT_EQ(1u, GetRefCountByHash(m_Factory, qeHashString64("/b.tres")));
        void* beta = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/b.tres", &beta));
        EXPECT_EQ(2u, GetRefCount(m_Factory, beta));
        Release(m_Factory, outer);
        // Destroying the outer object gives back the reference from its include, and the test's
        // own reference keeps the resource alive.
        EXPECT_EQ(1u, GetRefCount(m_Factory, beta));
        Release(m_Factory, beta);
        EXPECT_EQ(0u, GetResourceCount(m_Factory));
    }

    TEST_P(FactoryBackend, ResourceLimitGivesOutOfResources)
    {
        // Two places in all: /a.tres takes one of them for the whole test.
        Build(2);
        const std::string line =
            "ERROR:RESOURCE: The max number of resources (2) has been passed, tweak \"resource.max_resources\" in the config file.";
        void* a = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));

        // The nested load of /b.tres takes the last place while /outer.tres is
        // being created: the new outer object is destroyed (releasing b).
        void* outer = 0;
        EXPECT_EQ(RESULT_OUT_OF_RESOURCES, Get(m_Factory, "/outer.tres", &outer));
        EXPECT_NE(std::string::npos, Log().find(line)) << Log();
        // Both the refused outer object and its include have left the table, so a place is free
        // again and the later get of /b.tres succeeds.
        EXPECT_EQ(1u, GetResourceCount(m_Factory));
        EXPECT_EQ(1u, g_State.m_Live.size());

        void* b = 0;
        void* c = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/b.tres", &b));
        // The same line was logged by the earlier refusal, so the log is cleared to make sure that
        // this get writes it again.
        ClearLog();
        EXPECT_EQ(RESULT_OUT_OF_RESOURCES, Get(m_Factory, "/c.tres", &c));
        EXPECT_NE(std::string::npos, Log().find(line)) << Log();
        EXPECT_EQ(2u, GetResourceCount(m_Factory));

        // Loaded resources are still handed out.
        void* again = 0;
        // A path that is already loaded needs no new place, so the full table does not matter.
        EXPECT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &again));
        EXPECT_EQ(a, again);
        Release(m_Factory, again);
        Release(m_Factory, a);
        Release(m_Factory, b);
    }

    // ------------------------------------------------------------ folder-only behaviour

    class FactoryFolder : public FactoryFixture
    {
    protected:
        void SetUp() override
        {
            FactoryFixture::SetUp();
            // The text lengths count: later tests expect 5 and 4 bytes as the sizes on disk.
            WriteData("/a.tres", "alpha");
            WriteData("/b.tres", "beta");
            m_Factory = MakeFactory(DataUri());
            ASSERT_TRUE(m_Factory != 0);
        }
    };

    TEST_F(FactoryFolder, CreateResourceFromMemory)
    {
        const char text[] = "from memory";
        void* first = 0;
        void* second = 0;
        ASSERT_EQ(RESULT_OK, CreateResource(m_Factory, "/mem.tres", text, 11, &first));
        EXPECT_EQ("from memory", TextOf(first));
        EXPECT_FALSE(g_State.m_LastPartial);
        // The name is registered already, so the new bytes are ignored: the caller gets the
        // existing object with one more reference.
        ASSERT_EQ(RESULT_OK, CreateResource(m_Factory, "/mem.tres", "other", 5, &second));
        EXPECT_EQ(first, second);
        EXPECT_EQ(2u, GetRefCount(m_Factory, first));

        void* partial = 0;
        // The create step gets 4 bytes and is told that the whole file has 11, which marks the
        // load as partial.
        ASSERT_EQ(RESULT_OK, CreateResourcePartial(m_Factory, 0, "/part.tres", text, 4, 11, &partial));
        EXPECT_TRUE(g_State.m_LastPartial);
        EXPECT_EQ(4u, g_State.m_LastBufferSize);
        EXPECT_EQ(11u, g_State.m_LastFileSize);
        EXPECT_EQ("from", TextOf(partial));

        void* none = 0;
        ClearLog();
        EXPECT_EQ(RESULT_UNKNOWN_RESOURCE_TYPE, CreateResource(m_Factory, "/mem.other", text, 11, &none));
        EXPECT_NE(std::string::npos, Log().find("ERROR:RESOURCE: Unknown resource type: other (/mem.other)")) << Log();
        // The type is found through the path's extension, so data from memory needs one in its
        // name too.
        EXPECT_EQ(RESULT_MISSING_FILE_EXTENSION, CreateResource(m_Factory, "/mem", text, 11, &none));
        Release(m_Factory, partial);
        Release(m_Factory, first);
        Release(m_Factory, second);
    }

    // A create callback that loads its own path under another spelling (and
    // tolerates the loop error of the innermost request) registers the
    // resource before the outer create ends. The outer object is the
    // duplicate; it holds the only reference to the kept one, so the kept one
    // must be referenced before the duplicate is destroyed.
    TEST_F(FactoryFolder, DuplicateFromANestedLoadKeepsTheRegisteredObject)
    {
        // The file is needed in the from-memory case as well, because the nested load of //s.tres
        // reads it from the mount.
        WriteData("/s.tres", "optional //s.tres");
        struct Case
        {
            const char* m_Name;
            bool        m_FromMemory;
        };
        const Case cases[] = {{"get", false}, {"create from memory", true}};
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            const char text[] = "optional //s.tres";
            void* resource = 0;
            Result result = c.m_FromMemory ? CreateResource(m_Factory, "/s.tres", text, sizeof(text) - 1, &resource)
                                           : Get(m_Factory, "/s.tres", &resource);
            ASSERT_EQ(RESULT_OK, result);
            // The set of live objects must contain exactly the one handed out. If the duplicate
            // were destroyed before the kept object was referenced, the kept one would go with it
            // and this count would be 0.
            EXPECT_EQ(1u, g_State.m_Live.count(resource)) << "the object handed out was destroyed";
            EXPECT_EQ(1u, g_State.m_Live.size());
            EXPECT_EQ(1u, GetRefCount(m_Factory, resource));
            EXPECT_EQ(1u, GetResourceCount(m_Factory));
            Release(m_Factory, resource);
            EXPECT_EQ(0u, GetResourceCount(m_Factory));
            EXPECT_TRUE(g_State.m_Live.empty());
        }
    }

    TEST_F(FactoryFolder, InMemoryFiles)
    {
        const char text[] = "in memory";
        ASSERT_EQ(RESULT_OK, AddFile(m_Factory, "/memory.tres", 9, text));
        // Adding under a taken name is refused rather than replacing the first file.
        EXPECT_EQ(RESULT_ALREADY_REGISTERED, AddFile(m_Factory, "/memory.tres", 9, text));
        void* resource = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/memory.tres", &resource));
        EXPECT_EQ("in memory", TextOf(resource));
        Release(m_Factory, resource);
        EXPECT_EQ(RESULT_OK, RemoveFile(m_Factory, "/memory.tres"));
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, RemoveFile(m_Factory, "/memory.tres"));
        // The resource was released before, so this get has to look for the file again and finds
        // it neither in memory nor in the folder.
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, Get(m_Factory, "/memory.tres", &resource));
    }

    // Returning false ends the iteration after the first resource. user_data is the vector that
    // collects copies of the records.
    static bool CountFirst(const IteratorResource* resource, void* user_data)
    {
        std::vector<IteratorResource>* seen = (std::vector<IteratorResource>*)user_data;
        seen->push_back(*resource);
        return false;
    }

    // Returning true lets the iteration go on to the next resource.
    static bool CountAll(const IteratorResource* resource, void* user_data)
    {
        ((std::vector<IteratorResource>*)user_data)->push_back(*resource);
        return true;
    }

    TEST_F(FactoryFolder, LookupsAddNoReference)
    {
        uint64_t a_hash = qeHashString64("/a.tres");
        uint64_t tres_hash = qeHashString64("tres");
        void* resource = (void*)1;
        // Getting by hash does not load: the file exists in the folder, but the resource is not in
        // the table yet.
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, GetByHash(m_Factory, a_hash, &resource));
        EXPECT_EQ(nullptr, resource);
        ResourceDescriptor* descriptor = 0;
        EXPECT_EQ(RESULT_NOT_LOADED, GetDescriptor(m_Factory, "/a.tres", &descriptor));

        // An extension that differs from the path's, or a path without one, loads nothing.
        EXPECT_EQ(RESULT_INVALID_FILE_EXTENSION, GetWithExt(m_Factory, "/a.tres", "other", &resource));
        EXPECT_EQ(RESULT_INVALID_FILE_EXTENSION, GetWithExt(m_Factory, "/a", "tres", &resource));
        // The refusals above happened before any create callback ran, although /a.tres itself
        // could have been loaded.
        EXPECT_EQ(0, g_State.m_Creates);

        void* a = 0;
        ASSERT_EQ(RESULT_OK, GetWithExt(m_Factory, "/a.tres", "tres", &a));
        EXPECT_EQ(RESULT_OK, GetByHash(m_Factory, a_hash, &resource));
        EXPECT_EQ(a, resource);
        EXPECT_EQ(RESULT_INVALID_FILE_EXTENSION, GetByHashAndExt(m_Factory, a_hash, qeHashString64("other"), &resource));
        EXPECT_EQ(RESULT_OK, GetByHashAndExt(m_Factory, a_hash, tres_hash, &resource));
        // Three successful gets hold a reference each: by path and extension, by hash, and by hash
        // and extension. The refused one added none. The descriptor, path and type lookups that
        // follow add none either, which the iteration below confirms with a count of 3.
        EXPECT_EQ(3u, GetRefCount(m_Factory, a));

        // The doubled slash is reduced before hashing, so the descriptor has the name hash of the
        // plain path.
        ASSERT_EQ(RESULT_OK, GetDescriptor(m_Factory, "//a.tres", &descriptor));
        EXPECT_EQ(a, descriptor->GetResource());
        EXPECT_EQ(a_hash, DescriptorGetNameHash(descriptor));
        EXPECT_EQ(5u, descriptor->m_ResourceSizeOnDisk);
        EXPECT_EQ(descriptor, FindByHash(m_Factory, a_hash));
        const uint64_t good[] = {qeHashString64("x"), tres_hash};
        const uint64_t bad[] = {qeHashString64("x")};
        // One matching entry anywhere in the extension list is enough. An empty list, as two lines
        // below, accepts whatever extension the resource has.
        EXPECT_EQ(RESULT_OK, GetDescriptorWithExt(m_Factory, a_hash, good, 2, &descriptor));
        EXPECT_EQ(RESULT_INVALID_FILE_EXTENSION, GetDescriptorWithExt(m_Factory, a_hash, bad, 1, &descriptor));
        EXPECT_EQ(RESULT_OK, GetDescriptorWithExt(m_Factory, a_hash, 0, 0, &descriptor));

        uint64_t path_hash = 1;
        EXPECT_EQ(RESULT_OK, GetPath(m_Factory, a, &path_hash));
        EXPECT_EQ(a_hash, path_hash);
        int unknown = 0;
        // An unknown address gives a result and a zeroed hash instead of an assertion. The type
        // lookup below answers the same address with another result, RESULT_NOT_LOADED.
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, GetPath(m_Factory, &unknown, &path_hash));
        EXPECT_EQ(0u, path_hash);
        HResourceType type = 0;
        EXPECT_EQ(RESULT_OK, GetType(m_Factory, a, &type));
        EXPECT_STREQ("tres", GetTypeExtension(type));
        EXPECT_EQ(RESULT_NOT_LOADED, GetType(m_Factory, &unknown, &type));
        EXPECT_EQ(0u, GetRefCount(m_Factory, &unknown));
        EXPECT_EQ(0u, GetRefCountByHash(m_Factory, qeHashString64("/b.tres")));

        void* b = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/b.tres", &b));
        std::vector<IteratorResource> seen;
        IterateResources(m_Factory, CountAll, &seen);
        ASSERT_EQ(2u, seen.size());
        for (const IteratorResource& r : seen)
        {
            // The order of the iteration is not assumed: the hash tells which record this is.
            // /a.tres has 3 references and 5 bytes, /b.tres 1 reference and 4 bytes.
            bool is_a = r.m_Id == a_hash;
            EXPECT_EQ(is_a ? 3u : 1u, r.m_RefCount);
            EXPECT_EQ(is_a ? 5u : 4u, r.m_SizeOnDisk);
            EXPECT_EQ(sizeof(TestObject) + r.m_SizeOnDisk, r.m_Size);
        }
        seen.clear();
        IterateResources(m_Factory, CountFirst, &seen);
        EXPECT_EQ(1u, seen.size());

        Release(m_Factory, b);
        // One release for each of the three gets counted above.
        for (int i = 0; i < 3; ++i)
            Release(m_Factory, a);
    }

    TEST_F(FactoryFolder, LoadMutexIsHeldAcrossNestedLoads)
    {
        WriteData("/probe.tres", "probe");
        WriteData("/holder.tres", "include /probe.tres\n");
        void* holder = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/holder.tres", &holder));
        EXPECT_EQ(1, g_State.m_ProbeHeld);
        // The probe's create runs inside the holder's, so the depth it records is 2: one for each
        // load in progress.
        EXPECT_EQ(2u, g_State.m_ProbeDepth);
        EXPECT_EQ(0u, m_Factory->m_LoadDepth);

        // Another thread that asks for the loaded path gets the same object.
        void* probe = 0;
        Result result = RESULT_UNKNOWN_ERROR;
        std::thread other([&] { result = Get(m_Factory, "/probe.tres", &probe); });
        // Joining comes first, so result and probe are read after the other thread has finished
        // writing them.
        other.join();
        ASSERT_EQ(RESULT_OK, result);
        EXPECT_EQ(((TestObject*)holder)->m_Includes[0], probe);
        EXPECT_EQ(2u, GetRefCount(m_Factory, probe));
        // The holder and the probe were created once each; the other thread's get made no second
        // object.
        EXPECT_EQ(2, g_State.m_Creates);
        Release(m_Factory, probe);
        Release(m_Factory, holder);
    }

    // A chain of resources each holding the next loads while its gets nest
    // at most MAX_NESTED_LOADS deep; the first get past that is refused as a
    // missing resource is (the error names it, the depth and where the chain
    // started), so that the outer loads fail in turn and let go of what they
    // got, however long the chain: whether the chain is got, hangs from a
    // resource created from memory (not a get) or by the preloader (which
    // counts as the get of its given path would), or from the new content
    // of a replaced resource.
    TEST_F(FactoryFolder, ChainsOfNestedLoadsStopAtTheLimit)
    {
        const uint32_t limit = MAX_NESTED_LOADS;
        const uint32_t lengths[] = {limit - 1, limit, limit + 1, 3000};
        // Each length has its own set of files, named after the length and the index. A link
        // includes the next one, and the last holds "end".
        for (uint32_t length : lengths)
        {
            for (uint32_t i = 0; i < length; ++i)
            {
                std::string next = i + 1 < length ? "include /l" + std::to_string(length) + "_" + std::to_string(i + 1) + ".tres" : "end";
                WriteData("/l" + std::to_string(length) + "_" + std::to_string(i) + ".tres", next);
            }
        }
        enum How
        {
            GET,
            FROM_MEMORY,
            PRELOADED,
            REPLACED,
        };
        struct Case
        {
            const char* m_Name;
            How         m_How;
            const char* m_Outermost;   // the load the error names
            // The preloader counts /root.tres as a load of its own, which leaves the chain one
            // level less than the other ways do.
            uint32_t    m_Counted;     // loads counted before the chain's first
        };
        const Case cases[] = {
            {"got", GET, 0, 0},
            {"from memory", FROM_MEMORY, "/root.tres", 0},
            {"preloaded", PRELOADED, "/root.tres", 1},
            {"replaced", REPLACED, "/a.tres", 0},
        };
        // Makes the test type follow includes when an object is given new content, which the
        // replaced case needs to start a chain at all.
        g_State.m_RecreateIncludes = true;
        for (const Case& c : cases)
        {
            for (uint32_t length : lengths)
            {
                SCOPED_TRACE(std::string(c.m_Name) + ", " + std::to_string(length) + " long");
                const std::string first = "/l" + std::to_string(length) + "_0.tres";
                const std::string root = "include " + first;
                void* a = 0;
                // Loaded in every case, so that the replaced case has an object to change and the
                // other cases share the same base count of one resource.
                ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
                ClearLog();
                void* resource = 0;
                Result result = RESULT_UNKNOWN_ERROR;
                if (c.m_How == GET)
                {
                    result = Get(m_Factory, first.c_str(), &resource);
                }
                else if (c.m_How == FROM_MEMORY)
                {
                    result = CreateResource(m_Factory, "/root.tres", root.data(), (uint32_t)root.size(), &resource);
                }
                else if (c.m_How == PRELOADED)
                {
                    WriteData("/root.tres", root);
                    HPreloader preloader = NewPreloader(m_Factory, "/root.tres");
                    result = RESULT_PENDING;
                    // The number of updates is bounded, so a preloader that stays pending fails
                    // the test instead of hanging it.
                    for (int pass = 0; pass < 1000 && result == RESULT_PENDING; ++pass)
                        result = UpdatePreloader(preloader, 0, 0, 100000);
                    EXPECT_NE(RESULT_PENDING, result) << "the preloader did not finish in 1000 updates of 0.1 s";
                    // This reference is taken before the preloader is deleted and keeps the root
                    // and its chain loaded for the count below.
                    if (result == RESULT_OK)
                        EXPECT_EQ(RESULT_OK, Get(m_Factory, "/root.tres", &resource));
                    DeletePreloader(preloader);
                }
                else
                {
                    result = SetResource(m_Factory, qeHashString64("/a.tres"), root.data(), (uint32_t)root.size());
                }
                // Counted before anything is released, to see what the load itself left in the
                // table.
                const uint32_t loaded = GetResourceCount(m_Factory);
                if (resource)
                    Release(m_Factory, resource);
                // A refused replacement must leave the old content in place: the text is still
                // "alpha", and it is the root text after a success.
                if (c.m_How == REPLACED)
                    EXPECT_EQ(result == RESULT_OK ? root : "alpha", TextOf(a));
                Release(m_Factory, a);
                EXPECT_EQ(0u, GetResourceCount(m_Factory)) << "let go";
                EXPECT_TRUE(g_State.m_Live.empty());
                EXPECT_EQ(0u, m_Factory->m_LoadDepth);
                EXPECT_EQ(0u, m_Factory->m_LoadingStack.Size());

                // A chain of limit links passes when its first link is the first load counted, but
                // not under the preloader, where the root makes it limit + 1. The two longer
                // chains are refused in all four cases.
                if (c.m_Counted + length <= limit)
                {
                    // /a.tres, the chain and the root made from memory or preloaded.
                    const bool own_root = c.m_How == FROM_MEMORY || c.m_How == PRELOADED;
                    EXPECT_EQ(RESULT_OK, result) << Log();
                    // For example, a chain of limit - 1 links made from memory gives 1 + (limit -
                    // 1) + 1 resources.
                    EXPECT_EQ(1 + length + (own_root ? 1 : 0), loaded);
                    continue;
                }
                EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, result);
                EXPECT_EQ(1u, loaded) << "only /a.tres stays until let go";
                // Links are numbered from 0, so when nothing is counted before the chain, link
                // number limit is load limit + 1. With the preloaded root counted first, the link
                // before it is already that load.
                const std::string refused = "ERROR:RESOURCE: Unable to load /l" + std::to_string(length) + "_" +
                                            std::to_string(limit - c.m_Counted) + ".tres: it is nested " + std::to_string(limit + 1) + " loads deep under " +
                                            (c.m_Outermost ? c.m_Outermost : first.c_str()) + ", and loads nest at most " +
                                            std::to_string(limit) + " deep";
                // The refusal is logged exactly once: the outer loads that fail because of it do
                // not repeat the line.
                EXPECT_EQ(1, Count(Log(), refused)) << Log().substr(0, 2000);
            }
        }
    }

    TEST_F(FactoryFolder, VersionsStartAtZeroAndWrapToOne)
    {
        void* a = 0;
        void* b = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/b.tres", &b));
        // Both resources draw from one counter of the factory, so the second one created has
        // version 1.
        EXPECT_EQ(0u, GetVersion(m_Factory, a));
        EXPECT_EQ(1u, GetVersion(m_Factory, b));
        Release(m_Factory, a);
        Release(m_Factory, b);

        // Issue 65534, then 65535 is skipped: 1, and 1 again.
        m_Factory->m_Version = 65534;
        std::vector<uint16_t> issued;
        for (int i = 0; i < 4; ++i)
            issued.push_back(NextVersion(m_Factory));
        // Neither 65535 nor 0 appears after the wrap, so version 0 is not issued a second time
        // here.
        EXPECT_EQ((std::vector<uint16_t>{65534, 1, 1, 2}), issued);
    }

    TEST_F(FactoryFolder, PendingPostCreateIsRetriedWithJobUpdates)
    {
        qeJobSystem::ContextParams job_params = {0, 0};
        qeJobSystem::JobContext* jobs = qeJobSystem::NewContext(&job_params);
        // The fixture's factory has no job context and holds the one resource socket, so it has to
        // go before another can be made.
        DeleteFactory(m_Factory);
        NewFactoryParams params;
        SetDefaultFactoryParams(&params);
        params.m_JobContext = jobs;
        m_Factory = NewFactory(&params, DataUri().c_str());
        ASSERT_TRUE(m_Factory != 0);
        ASSERT_EQ(RESULT_OK, AddTestType(m_Factory));
        EXPECT_EQ(jobs, GetJobContext(m_Factory));

        // The post-create callback answers pending three times and finishes on the fourth call,
        // which gives the 4 expected below.
        g_State.m_PendingCalls = 3;
        g_State.m_Jobs = jobs;
        void* a = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
        EXPECT_EQ(4, g_State.m_PostCreates);
        // A job has finished by the time of the last call, so the waiting get must have updated
        // the job context between retries.
        EXPECT_EQ(1, g_State.m_JobsDoneAtLastPostCreate);
        Release(m_Factory, a);
        // The factory refers to the job context, so it is deleted first. Clearing the member keeps
        // the fixture from holding a pointer to a deleted factory.
        DeleteFactory(m_Factory);
        m_Factory = 0;
        qeJobSystem::DeleteContext(jobs);
    }

    TEST_F(FactoryFolder, FailedPostCreateDestroysTheObject)
    {
        g_State.m_PostCreateResult = RESULT_INVAL;
        void* a = (void*)1;
        EXPECT_EQ(RESULT_INVAL, Get(m_Factory, "/a.tres", &a));
        EXPECT_EQ(nullptr, a);
        EXPECT_EQ(1, g_State.m_Creates);
        // The object was already created when post-create failed, so it has to be destroyed once
        // and must not reach the table.
        EXPECT_EQ(1, g_State.m_Destroys);
        EXPECT_EQ(0u, GetResourceCount(m_Factory));
        EXPECT_NE(std::string::npos, Log().find("WARNING:RESOURCE: Unable to create resource: /a.tres: INVAL")) << Log();

        // The failure leaves nothing behind for the path: the next get starts from the file again.
        g_State.m_PostCreateResult = RESULT_OK;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
        Release(m_Factory, a);
    }

    TEST_F(FactoryFolder, DeletionReportsLeakedResources)
    {
        void* a = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
        // Both gets return the same object, so overwriting the pointer loses nothing and the
        // reported count is 2.
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
        DeleteFactory(m_Factory);
        m_Factory = 0;
        std::string log = Log();
        EXPECT_NE(std::string::npos, log.find("ERROR:RESOURCE: Leaked resources:\nERROR:RESOURCE: Resource: /a.tres  ref count: 2\n")) << log;
        // Leaked objects are not destroyed by the factory.
        EXPECT_EQ(0, g_State.m_Destroys);
        ASSERT_EQ(1u, g_State.m_Live.size());
        // The test still owns the leaked object. It deletes it directly, bypassing the destroy
        // callback, and therefore has to clear the set of live objects by hand.
        delete (TestObject*)a;
        g_State.m_Live.clear();
    }

    TEST_F(FactoryFolder, RawLoads)
    {
        void* data = 0;
        uint32_t size = 0;
        ASSERT_EQ(RESULT_OK, GetRaw(m_Factory, "/a.tres", &data, &size));
        EXPECT_EQ("alpha", std::string((const char*)data, size));
        // The raw bytes belong to the caller and are released with free.
        free(data);
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, GetRaw(m_Factory, "/missing.tres", &data, &size));
        // A failed raw load resets both outputs, so the pointer freed above does not remain in
        // data.
        EXPECT_EQ(nullptr, data);
        EXPECT_EQ(0u, size);
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, GetRaw(m_Factory, "relative.tres", &data, &size));

        struct Case
        {
            uint32_t    m_Offset;
            uint32_t    m_Size;
            const char* m_Expected;
        };
        // The file holds "alpha". Three bytes from offset 2 are "pha"; ten bytes from offset 3 are
        // cut at the end of the file to "ha"; a size of 0 reads nothing and still succeeds.
        const Case cases[] = {
            {2, 3, "pha"},
            {3, 10, "ha"},
            {0, 0, ""},
            {2, 0xFFFFFFFF, "alpha"},   // the whole file ignores the offset
        };
        for (const Case& c : cases)
        {
            qeArray<uint8_t> buffer;
            uint32_t file_size = 0;
            // Starting at 99 shows that the zero-size case really writes 0.
            uint32_t bytes_read = 99;
            ASSERT_EQ(RESULT_OK, LoadResourceToBufferWithOffset(m_Factory, "/a.tres", "/a.tres", c.m_Offset, c.m_Size, &file_size,
                                                                &bytes_read, &buffer));
            EXPECT_EQ(5u, file_size);
            EXPECT_EQ(std::string(c.m_Expected), std::string((const char*)buffer.Begin(), bytes_read)) << c.m_Offset << "+" << c.m_Size;
            EXPECT_EQ(bytes_read, buffer.Size());
        }

        void* loaded = 0;
        uint32_t bytes_read = 0;
        uint32_t file_size = 0;
        ASSERT_EQ(RESULT_OK, LoadResource(m_Factory, "/b.tres", "/b.tres", &loaded, &bytes_read, &file_size));
        // The pointer leads into the factory's shared load buffer, so the caller must not free it,
        // unlike the result of GetRaw.
        EXPECT_EQ(GetLoadBuffer(m_Factory)->Begin(), loaded);
        EXPECT_EQ("beta", std::string((const char*)loaded, bytes_read));
    }

    TEST_F(FactoryFolder, LoadBufferIsSharedAndNestedLoadsDoNotDisturbIt)
    {
        // The inner file is larger than the load buffer, so reading it into
        // the shared buffer would move the outer create's bytes.
        std::string big = "big\n" + std::string(3 * 1024 * 1024, 'z');
        WriteData("/big.tres", big);
        // The long tail keeps the outer file's bytes in use while the nested load runs, so that
        // disturbing them can be noticed.
        WriteData("/holder.tres", "holder\ninclude /big.tres\n" + std::string(600 * 1024, 'h'));

        void* holder = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/holder.tres", &holder));
        EXPECT_FALSE(g_State.m_BufferClobbered);
        EXPECT_EQ(big, TextOf(((TestObject*)holder)->m_Includes[0]));
        // After the loads the shared buffer is empty and has its standard capacity again, whatever
        // size the files had.
        EXPECT_EQ(RESOURCE_LOAD_BUFFER_SIZE, GetLoadBuffer(m_Factory)->Capacity());
        EXPECT_EQ(0u, GetLoadBuffer(m_Factory)->Size());
        Release(m_Factory, holder);

        // A large outermost load grows the shared buffer only for its create.
        void* resource = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/big.tres", &resource));
        EXPECT_EQ(RESOURCE_LOAD_BUFFER_SIZE, GetLoadBuffer(m_Factory)->Capacity());
        Release(m_Factory, resource);
    }

    TEST_F(FactoryFolder, StreamingTypeReadsOnlyItsPreloadSize)
    {
        ASSERT_EQ(RESULT_OK, AddType(m_Factory, "sres", 0, TestPreload, TestCreate, 0, TestDestroy, 0));
        HResourceType type = FindTypeByExtension(m_Factory, "sres");
        ASSERT_TRUE(type != 0);
        EXPECT_FALSE(IsStreamingType(type));
        // Setting a preload size is what turns the type into a streaming one; just before, it was
        // not.
        SetStreamingPreloadSize(type, 4);
        EXPECT_TRUE(IsStreamingType(type));
        EXPECT_EQ(4, GetStreamingPreloadSize(type));
        WriteData("/stream.sres", "0123456789");
        void* resource = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/stream.sres", &resource));
        EXPECT_EQ(1, g_State.m_Preloads);
        // Create sees the first 4 of 10 bytes but is told the full file size, so it can tell that
        // the load is partial.
        EXPECT_EQ("0123", TextOf(resource));
        EXPECT_EQ(10u, g_State.m_LastFileSize);
        EXPECT_TRUE(g_State.m_LastPartial);
        Release(m_Factory, resource);
    }

    // ------------------------------------------------------------ creation

    class FactoryCreation : public FactoryFixture
    {
    };

    // Rewrites the index of the archive in `dir` after `patch(entry_of)` has changed entries in place;
    // entry_of(text) is the entry that holds the text, or null.
    template <typename Patch>
    static bool PatchArchiveIndex(const qeResourceTest::TempDir& dir, Patch patch)
    {
        std::string index_path = dir / "game.arci";
        std::vector<uint8_t> index = qeResourceTest::ReadFile(index_path);
        std::vector<uint8_t> data = qeResourceTest::ReadFile(dir / "game.arcd");
        Manifest probe = {};
        // The archive is opened over the two vectors, and the entries it finds lie in the bytes of
        // index. Changes to an entry thus reach the vector that is written back at the end.
        if (LoadArchiveIndexFromBuffer(index.data(), (uint32_t)index.size(), true, data.data(), (uint32_t)data.size(), true,
                                       &probe) != ARCHIVE_RESULT_OK)
            return false;
        // Entries are found by the hash of their content and not by path, so texts to be patched
        // must differ from one another.
        auto entry_of = [&](const std::string& text) {
            const EntryData* entry = 0;
            std::vector<uint8_t> hash = qeResourceTest::ContentHash(std::vector<uint8_t>(text.begin(), text.end()));
            FindArchiveEntry(probe.m_ArchiveIndex, hash.data(), 20, &entry);
            return const_cast<EntryData*>(entry);
        };
        patch(entry_of);
        // Ends the temporary archive; index still belongs to this function and now holds the
        // changed entries.
        DeleteArchive(&probe.m_ArchiveIndex);
        return qeResourceTest::WriteFile(index_path, index);
    }

    // An archive entry whose size was damaged to 0 would be read as nothing:
    // a compressed one is refused unless its stored bytes are at most the one
    // byte of an empty block, and the resource it holds fails to load. An
    // empty file, which the archive tool compresses to that byte, still loads.
    TEST_F(FactoryCreation, CompressedArchiveEntryOfSizeZeroLoadsOnlyWhenEmpty)
    {
        qeResourceTest::TempDir archive_dir;
        ASSERT_TRUE(BuildTextArchive(archive_dir, {{"/a.tres", "c", "alpha alpha"}, {"/b.tres", "ce", "beta beta"},
                                                   {"/empty.tres", "c", ""}, {"/plain.tres", "-", "plain"}}, ""));
        ASSERT_TRUE(PatchArchiveIndex(archive_dir, [](auto entry_of) {
            EntryData* empty = entry_of("");
            ASSERT_TRUE(empty != 0);
            EXPECT_EQ(1u, GetEntryCompressedSize(empty));   // the empty block's token
            for (const char* text : {"alpha alpha", "beta beta"})
            {
                EntryData* entry = entry_of(text);
                ASSERT_TRUE(entry != 0) << text;
                // More than one stored byte is what separates a damaged entry from a truly empty
                // one, so the test makes sure of it before the damage.
                ASSERT_GT(GetEntryCompressedSize(entry), 1u);
                // Zero is the same in either byte order, so this field needs no conversion here.
                entry->m_ResourceSize = 0;
            }
        }));

        m_Factory = MakeFactory("archive:" + (archive_dir / "game.qeanifest"));
        ASSERT_TRUE(m_Factory != 0);
        for (const char* path : {"/a.tres", "/b.tres"})
        {
            SCOPED_TRACE(path);
            ClearLog();
            void* resource = (void*)1;
            // To the caller the damaged entry looks like a missing resource; the reason is found
            // in the log alone.
            EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, Get(m_Factory, path, &resource));
            EXPECT_EQ(nullptr, resource);
            EXPECT_NE(std::string::npos, Log().find(" compressed bytes cannot decompress to 0 bytes")) << Log();
            EXPECT_NE(std::string::npos, Log().find("ERROR:RESOURCE: The archive entry of '" + std::string(path) + "' is corrupt"))
                << Log();
        }
        // Neither entry was patched. They show that the check accepts a real empty file and leaves
        // uncompressed entries alone.
        const std::pair<const char*, const char*> loaded[] = {{"/empty.tres", ""}, {"/plain.tres", "plain"}};
        for (const auto& file : loaded)
        {
            SCOPED_TRACE(file.first);
            void* resource = 0;
            ASSERT_EQ(RESULT_OK, Get(m_Factory, file.first, &resource));
            EXPECT_EQ(file.second, TextOf(resource));
            Release(m_Factory, resource);
        }
    }

    // A compressed entry whose size or stored size is a little off passes the
    // checks of its range and size but does not decode to its size: the
    // resource fails to load, and the log names it as for the refusals above.
    TEST_F(FactoryCreation, CompressedArchiveEntryOfAWrongSizeNamesItsResource)
    {
        struct Damage
        {
            const char* m_Path;
            const char* m_Flags;
            const char* m_Text;
            int32_t     m_Size;     // added to the entry's size
            int32_t     m_Stored;   // added to its stored (compressed) size
        };
        // The first two rows change the size the entry claims, for instance from 27 to 28 bytes
        // for the first text. The last two shorten the stored data by a byte, once with encryption
        // on top.
        const Damage damages[] = {
            {"/longer.tres", "c", "longer longer longer longer", 1, 0},
            {"/shorter.tres", "c", "shorter shorter shorter shorter", -1, 0},
            {"/cut.tres", "c", "cut cut cut cut cut cut", 0, -1},
            {"/cut_encrypted.tres", "ce", "cut encrypted cut encrypted", 0, -1},
        };
        qeResourceTest::TempDir archive_dir;
        std::vector<ArchiveFile> files;
        for (const Damage& damage : damages)
            files.push_back({damage.m_Path, damage.m_Flags, damage.m_Text});
        ASSERT_TRUE(BuildTextArchive(archive_dir, files, ""));
        ASSERT_TRUE(PatchArchiveIndex(archive_dir, [&](auto entry_of) {
            for (const Damage& damage : damages)
            {
                EntryData* entry = entry_of(damage.m_Text);
                ASSERT_TRUE(entry != 0) << damage.m_Path;
                // Stored big-endian: the conversion swaps both ways.
                entry->m_ResourceSize = ConvertFromBigEndian32(GetEntrySize(entry) + damage.m_Size);
                entry->m_ResourceCompressedSize = ConvertFromBigEndian32(GetEntryCompressedSize(entry) + damage.m_Stored);
            }
        }));

        m_Factory = MakeFactory("archive:" + (archive_dir / "game.qeanifest"));
        ASSERT_TRUE(m_Factory != 0);
        for (const Damage& damage : damages)
        {
            SCOPED_TRACE(damage.m_Path);
            ClearLog();
            void* resource = (void*)1;
            // Just a failure is required, without fixing which result it is; the two log lines
            // below are what identify the cause.
            EXPECT_NE(RESULT_OK, Get(m_Factory, damage.m_Path, &resource));
            EXPECT_EQ(nullptr, resource);
            EXPECT_NE(std::string::npos, Log().find("LZ4 decompression failed")) << Log();
            EXPECT_NE(std::string::npos, Log().find("ERROR:RESOURCE: The archive entry of '" + std::string(damage.m_Path) +
                                                    "' is corrupt"))
                << Log();
        }
    }

    TEST_F(FactoryCreation, BuiltinArchiveIsSearchedBeforeTheBaseMount)
    {
        qeResourceTest::TempDir archive_dir;
        ASSERT_TRUE(BuildTextArchive(archive_dir, {{"/a.tres", "c", "builtin alpha"}, {"/only.tres", "-", "only builtin"}}, ""));
        // The parameters point into these three vectors, and later calls to MountBuiltins use the
        // same parameters, so the vectors stay in scope for the whole test.
        std::vector<uint8_t> index = qeResourceTest::ReadFile(archive_dir / "game.arci");
        std::vector<uint8_t> data = qeResourceTest::ReadFile(archive_dir / "game.arcd");
        std::vector<uint8_t> manifest = qeResourceTest::ReadFile(archive_dir / "game.qeanifest");
        WriteData("/a.tres", "alpha");

        NewFactoryParams params;
        SetDefaultFactoryParams(&params);
        params.m_BuiltinsArchive = index.data();
        params.m_BuiltinsArchiveSize = (uint32_t)index.size();
        params.m_BuiltinsData = data.data();
        params.m_BuiltinsDataSize = (uint32_t)data.size();
        params.m_BuiltinsManifest = manifest.data();
        params.m_BuiltinsManifestSize = (uint32_t)manifest.size();
        m_Factory = NewFactory(&params, DataUri().c_str());
        ASSERT_TRUE(m_Factory != 0);
        ASSERT_EQ(RESULT_OK, AddTestType(m_Factory));

        MountInfo info;
        // Two mounts are expected, the higher priority first: -5 for the built-in archive and -10
        // for the base. This order decides which copy of /a.tres is found.
        ASSERT_EQ(2u, GetNumMounts(GetMounts(m_Factory)));
        ASSERT_EQ(RESULT_OK, GetMountByIndex(GetMounts(m_Factory), 0, &info));
        EXPECT_EQ(qeHashString64("_builtin"), info.m_NameHash);
        EXPECT_EQ(-5, info.m_Priority);
        ASSERT_EQ(RESULT_OK, GetMountByIndex(GetMounts(m_Factory), 1, &info));
        EXPECT_EQ(qeHashString64("_base"), info.m_NameHash);
        EXPECT_EQ(-10, info.m_Priority);

        void* resource = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &resource));
        EXPECT_EQ("builtin alpha", TextOf(resource));
        Release(m_Factory, resource);

        // The built-in archive's own bytes, loading nothing; not what the
        // base mount has, not even once the archive is gone.
        void* raw = 0;
        uint32_t raw_size = 0;
        ASSERT_EQ(RESULT_OK, GetBuiltinRaw(m_Factory, "/a.tres", &raw, &raw_size));
        EXPECT_EQ("builtin alpha", std::string((const char*)raw, raw_size));
        free(raw);
        EXPECT_EQ(0u, GetResourceCount(m_Factory));
        WriteData("/base_only.tres", "base");
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, GetBuiltinRaw(m_Factory, "/base_only.tres", &raw, &raw_size));
        EXPECT_EQ(nullptr, raw);

        // A second built-in archive cannot take the name.
        EXPECT_EQ(RESULT_NOT_LOADED, MountBuiltins(m_Factory, &params));

        // The second call has nothing to unmount and must leave the base mount alone.
        UnmountBuiltins(m_Factory);
        UnmountBuiltins(m_Factory);
        EXPECT_EQ(1u, GetNumMounts(GetMounts(m_Factory)));
        // With the archive gone the same path now gives the folder's file. The earlier object was
        // released, so it is not served from the table.
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &resource));
        EXPECT_EQ("alpha", TextOf(resource));
        Release(m_Factory, resource);
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, Get(m_Factory, "/only.tres", &resource));
        EXPECT_EQ(RESULT_RESOURCE_NOT_FOUND, GetBuiltinRaw(m_Factory, "/a.tres", &raw, &raw_size));

        // Unmounting has freed the mount's name, so the same parameters work again.
        ASSERT_EQ(RESULT_OK, MountBuiltins(m_Factory, &params));
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/only.tres", &resource));
        EXPECT_EQ("only builtin", TextOf(resource));
        Release(m_Factory, resource);
        UnmountBuiltins(m_Factory);

        // A broken manifest is refused with its line.
        std::vector<uint8_t> garbage(64, 0xEE);
        params.m_BuiltinsManifest = garbage.data();
        params.m_BuiltinsManifestSize = (uint32_t)garbage.size();
        ClearLog();
        EXPECT_EQ(RESULT_INVAL, MountBuiltins(m_Factory, &params));
        EXPECT_NE(std::string::npos, Log().find("ERROR:RESOURCE: Failed to create in-memory archive from builtin project:")) << Log();
        EXPECT_EQ(1u, GetNumMounts(GetMounts(m_Factory)));

        // At creation, the same failure leaves a factory without built-ins.
        DeleteFactory(m_Factory);
        // Other than MountBuiltins, which returns the error, creation goes on with the base mount
        // alone.
        m_Factory = NewFactory(&params, DataUri().c_str());
        ASSERT_TRUE(m_Factory != 0);
        EXPECT_EQ(1u, GetNumMounts(GetMounts(m_Factory)));
    }

    TEST_F(FactoryCreation, UnusableUriGivesNoFactory)
    {
        struct Case
        {
            std::string m_Uri;
            std::string m_Line;
        };
        const std::string missing = "archive:" + (m_Dir / "none.qeanifest");
        // The missing archive is listed twice because its failure writes two lines, and each case
        // looks for one of them.
        const Case cases[] = {
            {"unknown:thing", "WARNING:RESOURCE: No resource loaders mounted that could match uri unknown:thing"},
            {missing, "ERROR:RESOURCE: Failed to mount base archive: -4 for mount archive://"},
            {missing, "WARNING:RESOURCE: No resource loaders mounted that could match uri " + missing},
        };
        for (const Case& c : cases)
        {
            ClearLog();
            NewFactoryParams params;
            SetDefaultFactoryParams(&params);
            EXPECT_EQ(nullptr, NewFactory(&params, c.m_Uri.c_str())) << c.m_Uri;
            EXPECT_NE(std::string::npos, Log().find(c.m_Line)) << Log();
        }
        // Failed creations gave the "@resource" socket back.
        m_Factory = MakeFactory(DataUri());
        ASSERT_TRUE(m_Factory != 0);

        // There is one "@resource" socket, so one factory at a time.
        ClearLog();
        NewFactoryParams params;
        SetDefaultFactoryParams(&params);
        // The member factory is still alive at this point and holds the socket, so a perfectly
        // good URI fails too.
        EXPECT_EQ(nullptr, NewFactory(&params, DataUri().c_str()));
        EXPECT_NE(std::string::npos, Log().find("FATAL:RESOURCE: Unable to create resource socket: @resource (-1)")) << Log();
    }

    // Checks which settings are taken over, which fall back to the default, and whether a fallback
    // is logged. A missing key gives the default without a warning; an unusable value gives the
    // default with one.
    TEST_F(FactoryCreation, ParamsFromSettings)
    {
        struct Case
        {
            const char* m_Text;
            uint32_t    m_MaxResources;
            bool        m_Warns;
            // The setting is in seconds and the parameter in microseconds: 2.5 becomes 2500000,
            // and the default is 60 seconds. A value of 0 is accepted as it is, while -1 and 1e9
            // fall back; 1e9 seconds would be 10^15 microseconds, which does not fit in 32 bits.
            uint32_t    m_HttpTimeout = 60000000;
            const char* m_Key = "resource.max_resources";
        };
        const Case cases[] = {
            {"[resource]\nmax_resources = 2\n", 2, false},
            {"[project]\ntitle = x\n", 1024, false},
            {"[resource]\nmax_resources = -3\n", 1024, true},
            {"[resource]\nmax_resources = 0\n", 1024, true},
            {"[resource]\nhttp_timeout = 2.5\n", 1024, false, 2500000, "resource.http_timeout"},
            {"[resource]\nhttp_timeout = 0\n", 1024, false, 0, "resource.http_timeout"},
            {"[resource]\nhttp_timeout = -1\n", 1024, true, 60000000, "resource.http_timeout"},
            {"[resource]\nhttp_timeout = 1e9\n", 1024, true, 60000000, "resource.http_timeout"},
        };
        for (const Case& c : cases)
        {
            // The debug flag decides whether reload support is switched on, independent of the
            // settings text.
            for (bool debug : {false, true})
            {
                SCOPED_TRACE(std::string(c.m_Text) + (debug ? " debug" : ""));
                qeConfigFile::HConfig config = 0;
                ASSERT_EQ(qeConfigFile::RESULT_OK, qeConfigFile::LoadFromBuffer(c.m_Text, (uint32_t)strlen(c.m_Text), 0, 0, &config));
                bool previous = qeYlib::GetDebugFlag();
                qeYlib::SetDebugFlag(debug);
                ClearLog();
                NewFactoryParams params;
                SetDefaultFactoryParams(&params);
                SetFactoryParamsFromConfig(config, &params);
                // The flag is shared by the process, so it is put back before the checks run.
                qeYlib::SetDebugFlag(previous);
                EXPECT_EQ(c.m_MaxResources, params.m_MaxResources);
                EXPECT_EQ(debug ? RESOURCE_FACTORY_FLAGS_RELOAD_SUPPORT : 0u, params.m_Flags);
                // A warning is recognised by the key's name in the log, which was cleared just
                // before the settings were read.
                EXPECT_EQ(c.m_Warns, Log().find(c.m_Key) != std::string::npos) << Log();
                EXPECT_EQ(c.m_HttpTimeout, params.m_HttpTimeout);
                qeConfigFile::Delete(config);
            }
        }
    }

    // ------------------------------------------------------------ contract violations

    static Result CreateWithoutObject(const CreateParams*)
    {
        // Reports success without setting an object, which breaks the contract that the last check
        // in the next test relies on.
        return RESULT_OK;
    }

    TEST_F(FactoryFolder, ContractViolationsAssert)
    {
        int unknown = 0;
        // The queries answer an unknown address with a result or a zero count, but releasing,
        // referencing or asking for its version is a caller's error and stops on an assertion.
        QE_EXPECT_ASSERT(Release(m_Factory, &unknown), "found_hash != 0");
        QE_EXPECT_ASSERT(IncRef(m_Factory, &unknown), "path_hash != 0");
        QE_EXPECT_ASSERT(GetVersion(m_Factory, &unknown), "descriptor != 0");
        ASSERT_EQ(RESULT_OK, AddType(m_Factory, "eres", 0, 0, CreateWithoutObject, 0, TestDestroy, 0));
        const char text[] = "x";
        void* resource = 0;
        QE_EXPECT_ASSERT(CreateResource(m_Factory, "/x.eres", text, 1, &resource), "descriptor.m_Resource != 0");
    }
}
