/*
 * Checks the two ways a resource factory gets its types: passes over a linked list of descriptors,
 * and direct AddType calls. The callbacks that succeed append a line to g_Calls, so a test can
 * compare the order and the extent of a pass with a plain list of strings. The fixture swaps the
 * process-wide descriptor list for an empty one before a test and puts it back afterwards, so a
 * pass meets just the descriptors that the test linked before calling RegisterTypes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qesdk/resource/resource.h>

#include "test_factory_helpers.h"

namespace
{
    using namespace qeResource;
    using namespace qeFactoryTest;

    // ------------------------------------------------------------ static descriptors

    static std::vector<std::string> g_Calls;

    // Looks up the context under the hash of the type's own extension, the key a test must use
    // when it fills the table; without an entry the type ends up with a null context. Create and
    // destroy come from the shared test type, so types set up here can load real files.
    static Result RegisterWithContext(TypeRegisterContext* context, HResourceType type)
    {
        g_Calls.push_back(std::string("register ") + GetTypeExtension(type));
        return SetupType(context, type, context->FindContext(GetTypeExtensionHash(type)), 0, TestCreate, 0, TestDestroy, 0);
    }

    // Reports success but sets no callbacks, which leaves it to the pass to notice that create and
    // destroy are absent.
    static Result RegisterWithoutSetup(TypeRegisterContext*, HResourceType type)
    {
        g_Calls.push_back(std::string("register ") + GetTypeExtension(type));
        return RESULT_OK;
    }

    // Leaves no line in g_Calls; its effect shows in the result of the pass and in the log.
    static Result RegisterFailing(TypeRegisterContext*, HResourceType)
    {
        return RESULT_OUT_OF_MEMORY;
    }

    static Result Deregister(TypeRegisterContext* context, HResourceType type)
    {
        const char* extension = 0;
        if (type)
        {
            EXPECT_EQ(RESULT_OK, FindTypeExtension(context->m_Factory, type, &extension));
        }
        g_Calls.push_back(std::string("deregister ") + (extension ? extension : "<none>"));
        return RESULT_OK;
    }

    static Result DeregisterFailing(TypeRegisterContext*, HResourceType)
    {
        return RESULT_INVAL;
    }

    // A descriptor declared the way modules declare theirs.
    QE_RESOURCE_TYPE(g_MacroTypeDescriptor, "macrotype", RegisterWithContext, Deregister)

    class FactoryTypes : public FactoryFixture
    {
    protected:
        // The list as it was before the test, including what static initialisation linked.
        TypeDescriptor* m_SavedList = 0;

        // The base SetUp has to run first, because it creates the data folder that the factory
        // opens and clears the log.
        void SetUp() override
        {
            FactoryFixture::SetUp();
            g_Calls.clear();
            // Each test registers its own descriptors on an empty list.
            m_SavedList = SwapTypeDescriptorList(0);
            // The factory is made directly instead of with MakeFactory, which would add the "tres"
            // type and shift the type counts and indices the tests expect.
            NewFactoryParams params;
            SetDefaultFactoryParams(&params);
            m_Factory = NewFactory(&params, DataUri().c_str());
            ASSERT_TRUE(m_Factory != 0);
        }

        // The list is global, so it must be restored here or later tests would run with this
        // test's descriptors. The base class then deletes the factory.
        void TearDown() override
        {
            SwapTypeDescriptorList(m_SavedList);
            FactoryFixture::TearDown();
        }
    };

    // Walks m_SavedList and not the current list, which SetUp has just emptied.
    TEST_F(FactoryTypes, MacroLinksTheDescriptorBeforeMain)
    {
        bool found = false;
        for (TypeDescriptor* descriptor = m_SavedList; descriptor; descriptor = descriptor->m_Next)
            found = found || descriptor == (TypeDescriptor*)g_MacroTypeDescriptor;
        EXPECT_TRUE(found);
        EXPECT_STREQ("macrotype", ((TypeDescriptor*)g_MacroTypeDescriptor)->m_Name);
    }

    TEST_F(FactoryTypes, RegisterPassVisitsNewestFirst)
    {
        // The list links these buffers themselves, so they are static to outlive the test body,
        // and TearDown unlinks them by swapping the list. The alignment applies to all four
        // arrays, as each is used as a TypeDescriptor.
        alignas(16) static uint8_t a[TYPE_DESCRIPTOR_SIZE], skip[TYPE_DESCRIPTOR_SIZE], b[TYPE_DESCRIPTOR_SIZE], c[TYPE_DESCRIPTOR_SIZE];
        RegisterTypeDescriptor((TypeDescriptor*)a, sizeof(a), "atype", RegisterWithContext, Deregister);
        RegisterTypeDescriptor((TypeDescriptor*)skip, sizeof(skip), "skip", RegisterWithoutSetup, Deregister);
        RegisterTypeDescriptor((TypeDescriptor*)b, sizeof(b), "btype", RegisterWithContext, 0);
        RegisterTypeDescriptor((TypeDescriptor*)c, sizeof(c), "ctype", RegisterWithContext, Deregister);
        EXPECT_NE(std::string::npos, Log().find("DEBUG:RESOURCE: Registered resource type descriptor atype")) << Log();

        // A full context table grows while the pass runs.
        int c_context = 3;
        qeHashTable<uint64_t, void*> contexts;
        // One slot, filled by the next line, so the table has no room left when the pass starts.
        contexts.SetCapacity(1, 1);
        contexts.Put(qeHashString64("ctype"), &c_context);

        ASSERT_EQ(RESULT_OK, RegisterTypes(m_Factory, &contexts));
        EXPECT_EQ((std::vector<std::string>{"register ctype", "register btype", "register skip", "register atype"}), g_Calls);
        // One original slot plus the 8 that the pass added.
        EXPECT_EQ(1u + 8u, contexts.Capacity());

        // The type without callbacks is given back; the others keep their order.
        ASSERT_EQ(3u, GetTypeCount(m_Factory));
        // "skip" is visited third and would hold index 2; since its record is given back, "atype"
        // takes that index and the indices stay dense at 0, 1, 2.
        const char* order[] = {"ctype", "btype", "atype"};
        for (uint32_t i = 0; i < 3; ++i)
        {
            HResourceType type = FindTypeByExtension(m_Factory, order[i]);
            ASSERT_TRUE(type != 0) << order[i];
            EXPECT_EQ(i, type->m_Index);
        }
        EXPECT_EQ(nullptr, FindTypeByExtension(m_Factory, "skip"));
        EXPECT_EQ(&c_context, GetTypeContext(FindTypeByExtension(m_Factory, "ctype")));
        EXPECT_EQ(nullptr, GetTypeContext(FindTypeByExtension(m_Factory, "atype")));
        std::string log = Log();
        EXPECT_NE(std::string::npos,
                  log.find("ERROR:RESOURCE: Missing create or destroy function for resource type 'skip'\n"
                           "DEBUG:RESOURCE: Failed to register type 'skip'\n")) << log;
        EXPECT_NE(std::string::npos, log.find("DEBUG:RESOURCE: Registered type 'ctype'")) << log;

        // Types registered by the pass load resources.
        WriteData("/x.btype", "by descriptor");
        void* resource = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/x.btype", &resource));
        EXPECT_EQ("by descriptor", TextOf(resource));
        Release(m_Factory, resource);

        // The deregister pass finds each type by name (none for "skip") and keeps the records.
        g_Calls.clear();
        ASSERT_EQ(RESULT_OK, DeregisterTypes(m_Factory, &contexts));
        // "btype" leaves no line because it was registered with a null deregister function, which
        // the pass accepts.
        EXPECT_EQ((std::vector<std::string>{"deregister ctype", "deregister <none>", "deregister atype"}), g_Calls);
        EXPECT_EQ(3u, GetTypeCount(m_Factory));
        EXPECT_NE(std::string::npos, Log().find("DEBUG:RESOURCE: Deregistered type 'atype'")) << Log();
    }

    TEST_F(FactoryTypes, FailingFunctionsStopThePasses)
    {
        // Linked in the order never, failing, good, so a pass visits good, then failing, and must
        // stop before it reaches never.
        alignas(16) static uint8_t good[TYPE_DESCRIPTOR_SIZE], failing[TYPE_DESCRIPTOR_SIZE], never[TYPE_DESCRIPTOR_SIZE];
        RegisterTypeDescriptor((TypeDescriptor*)never, sizeof(never), "never", RegisterWithContext, Deregister);
        RegisterTypeDescriptor((TypeDescriptor*)failing, sizeof(failing), "failing", RegisterFailing, DeregisterFailing);
        RegisterTypeDescriptor((TypeDescriptor*)good, sizeof(good), "good", RegisterWithContext, Deregister);
        qeHashTable<uint64_t, void*> contexts;

        EXPECT_EQ(RESULT_OUT_OF_MEMORY, RegisterTypes(m_Factory, &contexts));
        EXPECT_NE(std::string::npos, Log().find("ERROR:RESOURCE: Failed to register type 'failing': OUT_OF_MEMORY")) << Log();
        EXPECT_EQ((std::vector<std::string>{"register good"}), g_Calls);
        // The records are those of "good" and "failing"; "never" was not reached and has none.
        EXPECT_EQ(2u, GetTypeCount(m_Factory));   // the failing type's record stays allocated

        g_Calls.clear();
        EXPECT_EQ(RESULT_INVAL, DeregisterTypes(m_Factory, &contexts));
        EXPECT_NE(std::string::npos, Log().find("ERROR:RESOURCE: Failed to deregister type 'failing': INVAL")) << Log();
        EXPECT_EQ((std::vector<std::string>{"deregister good"}), g_Calls);
    }

    // ------------------------------------------------------------ AddType

    TEST_F(FactoryTypes, AddTypeRefusals)
    {
        // The address of g_Calls serves only as a recognisable non-null context.
        ASSERT_EQ(RESULT_OK, AddType(m_Factory, "goc", &g_Calls, 0, TestCreate, 0, TestDestroy, 0));
        HResourceType first = FindTypeByExtension(m_Factory, "goc");
        struct Case
        {
            const char*     m_Extension;
            FResourceCreate m_Create;
            FResourceDestroy m_Destroy;
            Result          m_Result;
            const char*     m_Line;
        };
        // Each row is a call that must be refused, with its result and the log line that explains
        // it. Only the first row collides with an existing type; the others are refused for their
        // own arguments.
        const Case cases[] = {
            {"goc", TestCreate, TestDestroy, RESULT_ALREADY_REGISTERED, "ERROR:RESOURCE: Resource type goc already registered!"},
            {"a.b", TestCreate, TestDestroy, RESULT_INVAL, "ERROR:RESOURCE: No '.' is allowed for the resource type 'a.b'"},
            {"nocreate", 0, TestDestroy, RESULT_INVAL, "ERROR:RESOURCE: Missing create or destroy function for resource type 'nocreate'"},
            {"nodestroy", TestCreate, 0, RESULT_INVAL, "ERROR:RESOURCE: Missing create or destroy function for resource type 'nodestroy'"},
            {"", TestCreate, TestDestroy, RESULT_INVAL, "ERROR:RESOURCE: A resource type needs an extension"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Extension);
            // Emptied for each row, so that a matching line can only come from this call.
            ClearLog();
            EXPECT_EQ(c.m_Result, AddType(m_Factory, c.m_Extension, 0, 0, c.m_Create, 0, c.m_Destroy, 0));
            EXPECT_NE(std::string::npos, Log().find(c.m_Line)) << Log();
            EXPECT_EQ(1u, GetTypeCount(m_Factory));
        }
        // The first type stays as it was.
        EXPECT_EQ(first, FindTypeByExtension(m_Factory, "goc"));
        // The refused duplicate passed a null context, so finding the old one shows that nothing
        // was overwritten.
        EXPECT_EQ(&g_Calls, GetTypeContext(first));
        EXPECT_EQ(nullptr, FindTypeByExtension(m_Factory, "nocreate"));
    }

    TEST_F(FactoryTypes, TableHolds128Types)
    {
        static std::vector<std::string> names;
        // All names, t0 to t128, are built before the first c_str() is taken, because a growing
        // vector moves its strings and could invalidate such pointers. Being static, they also
        // last until TearDown has deleted the factory.
        names.clear();
        for (uint32_t i = 0; i <= MAX_RESOURCE_TYPES; ++i)
            names.push_back("t" + std::to_string(i));
        for (uint32_t i = 0; i < MAX_RESOURCE_TYPES; ++i)
            ASSERT_EQ(RESULT_OK, AddType(m_Factory, names[i].c_str(), 0, 0, TestCreate, 0, TestDestroy, 0)) << i;
        // The extra name, t128, is valid and new, so the full table is the only reason to refuse
        // it.
        EXPECT_EQ(RESULT_INVAL, AddType(m_Factory, names[MAX_RESOURCE_TYPES].c_str(), 0, 0, TestCreate, 0, TestDestroy, 0));
        EXPECT_NE(std::string::npos, Log().find("ERROR:RESOURCE: Cannot allocate a new resource type!")) << Log();
        EXPECT_EQ(MAX_RESOURCE_TYPES, GetTypeCount(m_Factory));
        for (uint32_t i = 0; i < MAX_RESOURCE_TYPES; ++i)
        {
            HResourceType type = 0;
            ASSERT_EQ(RESULT_OK, GetTypeFromExtension(m_Factory, names[i].c_str(), &type));
            EXPECT_EQ(i, type->m_Index);
        }
        // The last one still loads resources.
        WriteData("/x.t127", "last type");
        void* resource = 0;
        ASSERT_EQ(RESULT_OK, Get(m_Factory, "/x.t127", &resource));
        Release(m_Factory, resource);
    }

    TEST_F(FactoryTypes, LookupsAndAccessors)
    {
        ASSERT_EQ(RESULT_OK, AddTestType(m_Factory));
        // Starts as a non-null dummy so that the check after the failed lookup proves the output
        // was set to null, not merely left alone.
        HResourceType type = (HResourceType)1;
        EXPECT_EQ(RESULT_UNKNOWN_RESOURCE_TYPE, GetTypeFromExtension(m_Factory, "nothing", &type));
        EXPECT_EQ(nullptr, type);
        EXPECT_EQ(RESULT_UNKNOWN_RESOURCE_TYPE, GetTypeFromExtensionHash(m_Factory, qeHashString64("nothing"), &type));
        ASSERT_EQ(RESULT_OK, GetTypeFromExtensionHash(m_Factory, qeHashString64("tres"), &type));
        EXPECT_EQ(type, FindTypeByExtensionHash(m_Factory, qeHashString64("tres")));

        const char* extension = 0;
        EXPECT_EQ(RESULT_OK, FindTypeExtension(m_Factory, type, &extension));
        EXPECT_STREQ("tres", extension);
        // A record that belongs to no factory. After the reset its streaming preload size reads
        // -1.
        ResourceType foreign;
        ResetType(&foreign);
        EXPECT_EQ(-1, GetStreamingPreloadSize(&foreign));
        // The extension still holds "tres" from the lookup above, so the null expected next must
        // come from this failing call.
        EXPECT_EQ(RESULT_UNKNOWN_RESOURCE_TYPE, FindTypeExtension(m_Factory, &foreign, &extension));
        EXPECT_EQ(nullptr, extension);

        int context = 0;
        SetTypeContext(type, &context);
        EXPECT_EQ(&context, GetTypeContext(type));
        // Recreate was set by AddTestType and preload was not, so the checks below cover both
        // clearing a callback and installing one.
        SetTypeRecreateFunction(type, 0);
        SetTypePostCreateFunction(type, 0);
        SetTypePreloadFunction(type, TestPreload);
        SetTypeCreateFunction(type, TestCreate);
        SetTypeDestroyFunction(type, TestDestroy);
        EXPECT_EQ(nullptr, type->m_RecreateFunction);
        EXPECT_EQ(TestPreload, type->m_PreloadFunction);
    }
}
