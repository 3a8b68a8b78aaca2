/*
 * Tests what happens to a loaded resource when its content is replaced, whether by a reload from
 * its file, by a message posted to the resource socket or by a buffer handed over in memory. The
 * fixture writes two small data files and makes a factory over them; a test then loads what it
 * needs, registers OnReloaded, triggers the replacement and releases its references. OnReloaded
 * copies its parameters into the global g_Reloaded and adds a "reloaded" entry to
 * g_State.m_Events, the list that also receives the test type's recreate and destroy events, so
 * their order can be compared.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <qesdk/resource/resource.h>

#include "manifest_ydf.h"
#include "test_factory_helpers.h"

namespace
{
    using namespace qeResource;
    using namespace qeFactoryTest;

    struct Reloaded
    {
        // Holds "<null>" when the callback got no filename. SetResource passes none and
        // ReloadResource does, which lets a test tell the two apart.
        std::string         m_Filename;
        uint64_t            m_NameHash;
        ResourceDescriptor* m_Resource;
        void*               m_UserData;
    };

    // Global because the callback is a plain function; the user data stays free for tests to
    // compare.
    static std::vector<Reloaded> g_Reloaded;

    static void OnReloaded(const ResourceReloadedParams* params)
    {
        // Building a std::string from a null pointer is undefined, hence the substitute text.
        g_Reloaded.push_back({params->m_Filename ? params->m_Filename : "<null>", params->m_NameHash, params->m_Resource, params->m_UserData});
        g_State.m_Events.push_back("reloaded");
    }

    class Reload : public FactoryFixture
    {
    protected:
        void SetUp() override
        {
            FactoryFixture::SetUp();
            // The list outlives each test, so records of an earlier one have to go before the
            // counts mean anything.
            g_Reloaded.clear();
            WriteData("/a.tres", "alpha");
            // No test here loads /b.tres. It stands for a file that exists but that the factory
            // has never loaded.
            WriteData("/b.tres", "beta");
            m_Factory = MakeFactory(DataUri());
            ASSERT_TRUE(m_Factory != 0);
        }

        // Uses EXPECT because ASSERT macros can't be used in a function that returns a value. A
        // failed lookup is therefore recorded but still returns, so callers that dereference the
        // result must pass a loaded path.
        ResourceDescriptor* Descriptor(const char* path)
        {
            ResourceDescriptor* descriptor = 0;
            EXPECT_EQ(RESULT_OK, GetDescriptor(m_Factory, path, &descriptor));
            return descriptor;
        }
    };

    TEST_F(Reload, RewrittenFileIsReloadedInPlaceWithANewVersion)
    {
        void* a = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
        // The address of g_Reloaded is just a recognisable value here: the test checks that it
        // comes back unchanged as user data.
        RegisterResourceReloadedCallback(m_Factory, OnReloaded, &g_Reloaded);
        uint16_t version = GetVersion(m_Factory, a);

        WriteData("/a.tres", "alpha, rewritten");
        ClearLog();
        ResourceDescriptor* descriptor = 0;
        ASSERT_EQ(RESULT_OK, ReloadResource(m_Factory, "/a.tres", &descriptor));
        EXPECT_EQ(Descriptor("/a.tres"), descriptor);
        EXPECT_EQ("alpha, rewritten", TextOf(a));
        EXPECT_STREQ("/a.tres", g_State.m_LastRecreateFilename);
        EXPECT_NE(version, GetVersion(m_Factory, a));
        // "alpha, rewritten" is 16 characters, where the file first held the 5 of "alpha".
        EXPECT_EQ(16u, descriptor->m_ResourceSizeOnDisk);
        EXPECT_EQ(1u, GetRefCount(m_Factory, a));
        EXPECT_NE(std::string::npos, Log().find("INFO:RESOURCE: /a.tres was successfully reloaded.")) << Log();

        ASSERT_EQ(1u, g_Reloaded.size());
        EXPECT_EQ("/a.tres", g_Reloaded[0].m_Filename);
        EXPECT_EQ(qeHashString64("/a.tres"), g_Reloaded[0].m_NameHash);
        EXPECT_EQ(descriptor, g_Reloaded[0].m_Resource);
        EXPECT_EQ(&g_Reloaded, g_Reloaded[0].m_UserData);
        Release(m_Factory, a);
    }

    TEST_F(Reload, OutcomesAreLogged)
    {
        // This type has a create and a destroy function but no recreate, which makes its reload
        // end in RESULT_NOT_SUPPORTED.
        ASSERT_EQ(RESULT_OK, AddType(m_Factory, "nres", 0, 0, TestCreate, 0, TestDestroy, 0));
        WriteData("/n.nres", "no recreate");
        void* a = 0;
        void* n = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/n.nres", &n));
        RegisterResourceReloadedCallback(m_Factory, OnReloaded, 0);
        // Taken once and compared after every case, so the failures together must leave the
        // version alone.
        uint16_t version = GetVersion(m_Factory, a);

        struct Case
        {
            const char*           m_Path;
            // What the test type's recreate is told to return. It is RESULT_OK in the cases that
            // fail for another reason, so the expected error can't have come from the recreate.
            Result                m_RecreateResult;
            std::function<void()> m_Prepare;
            Result                m_Result;
            const char*           m_Line;
        };
        // The order matters: the last case deletes the file of /a.tres, which the recreate cases
        // before it still need.
        const Case cases[] = {
            {"/b.tres", RESULT_OK, [] {}, RESULT_RESOURCE_NOT_FOUND, "ERROR:RESOURCE: /b.tres could not be reloaded since it was never loaded before."},
            {"/n.nres", RESULT_OK, [] {}, RESULT_NOT_SUPPORTED, "WARNING:RESOURCE: Reloading of resource type nres not supported."},
            {"/a.tres", RESULT_FORMAT_ERROR, [] {}, RESULT_FORMAT_ERROR, "ERROR:RESOURCE: /a.tres has invalid format and could not be reloaded."},
            {"/a.tres", RESULT_CONSTANT_ERROR, [] {}, RESULT_CONSTANT_ERROR, "ERROR:RESOURCE: /a.tres has invalid format and could not be reloaded."},
            {"/a.tres", RESULT_OUT_OF_MEMORY, [] {}, RESULT_OUT_OF_MEMORY, "ERROR:RESOURCE: Not enough memory to reload /a.tres."},
            {"/a.tres", RESULT_UNKNOWN_ERROR, [] {}, RESULT_UNKNOWN_ERROR, "WARNING:RESOURCE: /a.tres could not be reloaded, unknown error: -21."},
            {"/../a.tres", RESULT_OK, [] {}, RESULT_RESOURCE_NOT_FOUND, "ERROR:RESOURCE: Resource path must not contain '..' (/../a.tres)"},
            // A file that disappeared fails its size query.
            {"/a.tres", RESULT_OK, [this] { qeSys::RemoveFile((m_Dir / "data/a.tres").c_str()); }, RESULT_RESOURCE_NOT_FOUND,
             "ERROR:RESOURCE: /a.tres could not be reloaded since it was never loaded before."},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Line);
            c.m_Prepare();
            g_State.m_RecreateResult = c.m_RecreateResult;
            // Two cases in a row expect the same line (format and constant errors), so a line left
            // from the first would let the second pass without logging anything.
            ClearLog();
            EXPECT_EQ(c.m_Result, ReloadResource(m_Factory, c.m_Path, 0));
            EXPECT_NE(std::string::npos, Log().find(c.m_Line)) << Log();
            // A failed reload issues no version, calls no callback and keeps the object.
            EXPECT_EQ(version, GetVersion(m_Factory, a));
            EXPECT_TRUE(g_Reloaded.empty());
            EXPECT_EQ("alpha", TextOf(a));
        }
        Release(m_Factory, a);
        Release(m_Factory, n);
    }

    TEST_F(Reload, ReplacedObjectIsDestroyedAfterTheCallbacks)
    {
        void* a = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
        // A second reference, to show that the count moves to the new object: these two and the
        // later get make the 3 expected below.
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
        RegisterResourceReloadedCallback(m_Factory, OnReloaded, 0);
        g_State.m_RecreateSwaps = true;
        // Drops whatever loading recorded, since the whole list is compared below.
        g_State.m_Events.clear();
        WriteData("/a.tres", "second");
        ASSERT_EQ(RESULT_OK, ReloadResource(m_Factory, "/a.tres", 0));
        // The old object must outlive the callbacks, because a holder may still be using it until
        // it is told of the new one.
        EXPECT_EQ((std::vector<std::string>{"recreate second", "reloaded", "destroy alpha"}), g_State.m_Events);
        EXPECT_EQ(nullptr, Descriptor("/a.tres")->m_PrevResource);

        // Holders reach the new object through the path, and can release it.
        void* current = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &current));
        EXPECT_NE(a, current);
        EXPECT_EQ("second", TextOf(current));
        EXPECT_EQ(3u, GetRefCount(m_Factory, current));
        // The object behind this pointer is destroyed by now; the factory no longer knows the
        // address and reports no references.
        EXPECT_EQ(0u, GetRefCount(m_Factory, a));
        for (int i = 0; i < 3; ++i)
            Release(m_Factory, current);
        EXPECT_EQ(0u, GetResourceCount(m_Factory));
    }

    TEST_F(Reload, ReloadMessagesAreHandledByUpdate)
    {
        void* a = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
        WriteData("/a.tres", "alpha by message");

        // Messages of other kinds are logged and dropped; the queue goes on.
        int payload = 7;
        // A valid descriptor of a type the socket does not handle, which takes a different error
        // path from the null descriptor posted next.
        const qeYDF::MessageDescriptor* other = qeResourceYDF::HashDigest::m_YDFDescriptor;
        ASSERT_EQ(qeMessage::RESULT_OK, PostToResourceSocket(0, 1, &payload, sizeof(payload)));
        qeResourceYDF::HashDigest digest = {};
        ASSERT_EQ(qeMessage::RESULT_OK, PostToResourceSocket(other, other->m_NameHash, &digest, sizeof(digest)));

        // A malformed list is dropped whole.
        std::vector<uint8_t> malformed = MakeReloadMessage({"/a.tres"});
        qeResourceYDF::Reload* record = (qeResourceYDF::Reload*)malformed.data();
        // Points the list outside the message. The record overlays the vector's bytes, so the
        // change is in what gets posted.
        record->m_Resources.m_Elements = (const char**)(uintptr_t)0x7fffffff;
        const qeYDF::MessageDescriptor* reload = qeResourceYDF::Reload::m_YDFDescriptor;
        ASSERT_EQ(qeMessage::RESULT_OK, PostToResourceSocket(reload, reload->m_NameHash, malformed.data(), (uint32_t)malformed.size()));

        // One loaded path and one never loaded, so a single message yields both a success and an
        // error.
        std::vector<uint8_t> message = MakeReloadMessage({"/a.tres", "/b.tres"});
        ASSERT_EQ(qeMessage::RESULT_OK, PostToResourceSocket(reload, reload->m_NameHash, message.data(), (uint32_t)message.size()));

        ClearLog();
        // The log was cleared after posting, so every line found below comes from this one call,
        // which works through all four messages.
        UpdateFactory(m_Factory);
        std::string log = Log();
        EXPECT_NE(std::string::npos, log.find("ERROR:RESOURCE: Only system messages can be sent to the '@resource' socket.")) << log;
        EXPECT_NE(std::string::npos, log.find("ERROR:RESOURCE: Unknown message '" + std::string(other->m_Name) + "' sent to socket '@resource'."))
            << log;
        EXPECT_NE(std::string::npos, log.find("ERROR:RESOURCE: Malformed 'reload' message sent to socket '@resource'.")) << log;
        EXPECT_NE(std::string::npos, log.find("INFO:RESOURCE: /a.tres was successfully reloaded.")) << log;
        EXPECT_NE(std::string::npos, log.find("ERROR:RESOURCE: /b.tres could not be reloaded since it was never loaded before.")) << log;
        // The malformed message named /a.tres too; a count of 2 would mean that it was acted on.
        EXPECT_EQ(1, Count(log, "successfully reloaded"));
        EXPECT_EQ("alpha by message", TextOf(a));

        // Handled messages are gone.
        ClearLog();
        UpdateFactory(m_Factory);
        // Both the success line and the never-loaded error contain "reloaded", so this rules out
        // either outcome.
        EXPECT_EQ(std::string::npos, Log().find("reloaded")) << Log();
        Release(m_Factory, a);
    }

    TEST_F(Reload, ReplacementsKeepVersionAndSizeOnDisk)
    {
        ASSERT_EQ(RESULT_OK, AddType(m_Factory, "nres", 0, 0, TestCreate, 0, TestDestroy, 0));
        WriteData("/n.nres", "fixed");
        void* a = 0;
        void* n = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/n.nres", &n));
        RegisterResourceReloadedCallback(m_Factory, OnReloaded, 0);
        uint64_t a_hash = qeHashString64("/a.tres");
        uint16_t version = GetVersion(m_Factory, a);

        ASSERT_EQ(RESULT_OK, SetResource(m_Factory, a_hash, "replaced", 8));
        EXPECT_EQ("replaced", TextOf(a));
        // Content from memory has no file, so the recreate gets a null filename.
        EXPECT_EQ(nullptr, g_State.m_LastRecreateFilename);
        EXPECT_EQ(version, GetVersion(m_Factory, a));
        // Still the 5 bytes of "alpha" in the file, not the 8 of "replaced".
        EXPECT_EQ(5u, Descriptor("/a.tres")->m_ResourceSizeOnDisk);
        ASSERT_EQ(1u, g_Reloaded.size());
        EXPECT_EQ("<null>", g_Reloaded[0].m_Filename);
        EXPECT_EQ(a_hash, g_Reloaded[0].m_NameHash);

        int decoded = 42;
        ASSERT_EQ(RESULT_OK, SetResourceFromMessage(m_Factory, a_hash, &decoded));
        EXPECT_EQ(&decoded, g_State.m_LastMessage);
        EXPECT_EQ("<message>", TextOf(a));
        EXPECT_EQ(2u, g_Reloaded.size());

        struct Case
        {
            uint64_t    m_Hash;
            const void* m_Buffer;
            uint32_t    m_Size;
            Result      m_Result;
        };
        // A missing recreate, a resource not loaded, a null buffer and a zero size are each
        // refused, and the count of 2 below shows that none of them runs a callback.
        const Case cases[] = {
            {qeHashString64("/n.nres"), "x", 1, RESULT_NOT_SUPPORTED},
            {qeHashString64("/b.tres"), "x", 1, RESULT_RESOURCE_NOT_FOUND},
            {a_hash, 0, 1, RESULT_INVAL},
            {a_hash, "x", 0, RESULT_INVAL},
        };
        for (const Case& c : cases)
            EXPECT_EQ(c.m_Result, SetResource(m_Factory, c.m_Hash, c.m_Buffer, c.m_Size));
        EXPECT_EQ(RESULT_INVAL, SetResourceFromMessage(m_Factory, a_hash, 0));
        EXPECT_EQ(RESULT_NOT_SUPPORTED, SetResourceFromMessage(m_Factory, qeHashString64("/n.nres"), &decoded));
        EXPECT_EQ("fixed", TextOf(n));
        EXPECT_EQ(2u, g_Reloaded.size());

        // A replacement that swaps the object destroys the one it replaced.
        g_State.m_RecreateSwaps = true;
        ASSERT_EQ(RESULT_OK, SetResource(m_Factory, a_hash, "swapped", 7));
        EXPECT_EQ("destroy <message>", g_State.m_Events.back());
        void* current = 0;
        // The swap destroyed the object a points to, so the new one is fetched by hash. Two
        // releases follow: one for this get, one for the reference first taken through a.
        ASSERT_EQ(RESULT_OK, GetByHash(m_Factory, a_hash, &current));
        EXPECT_EQ("swapped", TextOf(current));
        Release(m_Factory, current);
        Release(m_Factory, current);
        Release(m_Factory, n);
        EXPECT_EQ(0u, GetResourceCount(m_Factory));
    }

    TEST_F(Reload, CallbackRegistration)
    {
        void* a = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
        int one = 1;
        int two = 2;
        RegisterResourceReloadedCallback(m_Factory, OnReloaded, &one);
        RegisterResourceReloadedCallback(m_Factory, OnReloaded, &two);
        // The same function and user data registered twice are kept as two entries, hence three
        // calls for one reload.
        RegisterResourceReloadedCallback(m_Factory, OnReloaded, &one);
        ASSERT_EQ(RESULT_OK, ReloadResource(m_Factory, "/a.tres", 0));
        EXPECT_EQ(3u, g_Reloaded.size());

        // Both pairs equal to the one unregistered go.
        UnregisterResourceReloadedCallback(m_Factory, OnReloaded, &one);
        g_Reloaded.clear();
        // The file has not changed since it was loaded, yet the reload still runs the callbacks.
        ASSERT_EQ(RESULT_OK, ReloadResource(m_Factory, "/a.tres", 0));
        ASSERT_EQ(1u, g_Reloaded.size());
        EXPECT_EQ(&two, g_Reloaded[0].m_UserData);
        Release(m_Factory, a);
    }

    // A factory without reload support (the release engine's) still tells
    // the holders of a resource of its replacements and reloads: a script
    // may replace a resource on any engine.
    TEST_F(Reload, WithoutReloadSupportCallbacksStillRun)
    {
        DeleteFactory(m_Factory);
        // The last argument clears the factory flags, reload support among them.
        m_Factory = MakeFactory(DataUri(), 1024, 0);
        ASSERT_TRUE(m_Factory != 0);
        void* a = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/a.tres", &a));
        RegisterResourceReloadedCallback(m_Factory, OnReloaded, 0);
        // Checks that unregistering works on such a factory: if the first entry stayed, the two
        // replacements below would leave four records instead of two.
        UnregisterResourceReloadedCallback(m_Factory, OnReloaded, 0);
        RegisterResourceReloadedCallback(m_Factory, OnReloaded, 0);
        ASSERT_EQ(RESULT_OK, SetResource(m_Factory, qeHashString64("/a.tres"), "replaced", 8));
        EXPECT_EQ("replaced", TextOf(a));
        WriteData("/a.tres", "again");
        ASSERT_EQ(RESULT_OK, ReloadResource(m_Factory, "/a.tres", 0));
        EXPECT_EQ("again", TextOf(a));
        ASSERT_EQ(2u, g_Reloaded.size());
        EXPECT_EQ("<null>", g_Reloaded[0].m_Filename);
        EXPECT_EQ("/a.tres", g_Reloaded[1].m_Filename);
        UnregisterResourceReloadedCallback(m_Factory, OnReloaded, 0);
        Release(m_Factory, a);
    }
}
