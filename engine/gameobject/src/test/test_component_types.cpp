// Component types: registration limits and refusals, creation from static
// descriptors against the factory's resource types, update order.
#include "test_gameobject.h"

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;

    // TEST_F takes this one name as both the suite name and the fixture class, so the alias gives
    // these tests a suite of their own on GameObjectTest's set-up.
    typedef GameObjectTest ComponentTypes;

    TEST_F(ComponentTypes, AtMost255TypesAndOnePerResourceType)
    {
        TestType& test = Type("t");
        // Each type has its own buffer with static storage, so a pointer to a name stays valid
        // after the loop. The longest, "t254", takes five of the eight bytes.
        static char names[256][8];
        for (uint32_t i = 0; i < 255; ++i)
        {
            snprintf(names[i], sizeof(names[i]), "t%u", i);
            ComponentType type = MakeType(&test, names[i], 0x1000 + i);
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &type)) << i;
        }
        EXPECT_EQ(255u, GetComponentTypeCount(m_Register));
        // Resource type 0x9000 lies outside the registered 0x1000 to 0x10FE, so this refusal comes
        // from the full table and not from a duplicate.
        ComponentType extra = MakeType(&test, "extra", 0x9000);
        EXPECT_EQ(RESULT_OUT_OF_RESOURCES, RegisterComponentType(m_Register, &extra));

        // Index bits name the entry; the name hash comes from the name.
        ComponentType* last = GetComponentTypeAt(m_Register, 254);
        ASSERT_NE(nullptr, last);
        EXPECT_EQ(254u, last->GetTypeIndex());
        EXPECT_EQ(qeHashString64("t254"), last->m_NameHash);
        EXPECT_TRUE(last->StoresComponentUserData());
        // Valid indices end at count - 1: with 255 types, 254 is the last entry and 255 gives
        // null.
        EXPECT_EQ(nullptr, GetComponentTypeAt(m_Register, 255));
        uint32_t index = 0;
        // 0x1007 is 0x1000 + 7, so the lookup must give entry 7. The index starts at 0 to show
        // that the call wrote it.
        EXPECT_EQ(GetComponentTypeAt(m_Register, 7), FindComponentType(m_Register, (qeResource::HResourceType)0x1007, &index));
        EXPECT_EQ(7u, index);
        // The refused type left no entry behind. A caller that does not need the index may pass
        // null for it.
        EXPECT_EQ(nullptr, FindComponentType(m_Register, (qeResource::HResourceType)0x9000, 0));
    }

    TEST_F(ComponentTypes, RefusedRegistrations)
    {
        TestType& test = Type("t");
        ComponentType first = MakeType(&test, "spritec", 0x10);
        ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &first));

        // The name differs and the resource type does not: a type is identified by its resource
        // type.
        ComponentType same_resource = MakeType(&test, "other", 0x10);
        EXPECT_EQ(RESULT_ALREADY_REGISTERED, RegisterComponentType(m_Register, &same_resource));

        ComponentType late_only = MakeType(&test, "latec", 0x20);
        // A late update function without an add function is the refused combination; both are set
        // by hand so the case does not depend on what MakeType fills in.
        late_only.SetAddToUpdateFunction(0);
        late_only.SetLateUpdateFunction(TestUpdate);
        EXPECT_EQ(RESULT_INVALID_OPERATION, RegisterComponentType(m_Register, &late_only));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING,
                           "Registering an Update/FixedUpdate/LateUpdate function for 'latec' requires the registration of an AddToUpdate function."));

        // The same struct is tried again with the add function back. Had the refusal left an entry
        // for 0x20, this would answer RESULT_ALREADY_REGISTERED.
        late_only.SetAddToUpdateFunction(TestAddToUpdate);
        EXPECT_EQ(RESULT_OK, RegisterComponentType(m_Register, &late_only));
        EXPECT_EQ(2u, GetComponentTypeCount(m_Register));
    }

    TEST_F(ComponentTypes, UpdateOrderSortsTheOrderTableNotTheTypes)
    {
        TestType& test = Type("t");
        const char* names[] = {"scriptc", "spritec", "guic", "soundc"};
        for (uint32_t i = 0; i < 4; ++i)
        {
            ComponentType type = MakeType(&test, names[i], 0x100 + i);
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &type));
            // Before any sorting, position i of the order table holds type i.
            EXPECT_EQ(i, GetComponentTypeOrderAt(m_Register, i));
        }
        // The types now have the orders 3, -2 and 7, and soundc keeps its initial one. Sorted, -2
        // (type 1) comes first, then soundc (type 3), then 3 (type 0) and 7 (type 2), which gives
        // {1, 3, 0, 2}.
        EXPECT_EQ(RESULT_OK, SetComponentTypeUpdateOrder(m_Register, (qeResource::HResourceType)0x100, 3));
        EXPECT_EQ(RESULT_OK, SetComponentTypeUpdateOrder(m_Register, (qeResource::HResourceType)0x101, -2));
        EXPECT_EQ(RESULT_OK, SetComponentTypeUpdateOrder(m_Register, (qeResource::HResourceType)0x102, 7));
        EXPECT_EQ(RESULT_TYPE_NOT_FOUND, SetComponentTypeUpdateOrder(m_Register, (qeResource::HResourceType)0x999, 1));
        SortComponentTypes(m_Register);
        std::vector<uint32_t> order;
        for (uint32_t i = 0; i < 4; ++i)
            order.push_back(GetComponentTypeOrderAt(m_Register, i));
        EXPECT_EQ((std::vector<uint32_t>{1, 3, 0, 2}), order);
        // Sorting leaves each entry at its own index, so type indices handed out earlier still
        // name the same type.
        EXPECT_EQ(0u, GetComponentTypeAt(m_Register, 0)->GetTypeIndex());
        // Positions past the last type give 0xFFFFFFFF, which must not be used as a type index.
        EXPECT_EQ(0xFFFFFFFFu, GetComponentTypeOrderAt(m_Register, 4));
    }

    // Descriptors of the creation tests; the list is rebuilt by each test.
    static ComponentTypeDescriptor g_DescA, g_DescB, g_DescC;
    // The create and destroy functions are plain function pointers without a fixture, so they
    // report through these globals, which SetUp resets.
    static std::vector<std::string> g_TypeCalls;
    static const ComponentTypeCreateContext* g_SeenContext = 0;

    // The entry is logged before the flag is cleared, so " user" shows the state the type arrived
    // with. Clearing the flag lets a test check that the function's changes reach the registered
    // type.
    static Result CreateTypeA(const ComponentTypeCreateContext* context, ComponentType* type)
    {
        g_SeenContext = context;
        g_TypeCalls.push_back(std::string("create ") + type->m_Name + " " + std::to_string(type->GetTypeIndex()) +
                              (type->StoresComponentUserData() ? " user" : ""));
        type->SetStoresComponentUserData(false);
        return RESULT_OK;
    }

    static Result CreateTypeFailing(const ComponentTypeCreateContext*, ComponentType* type)
    {
        g_TypeCalls.push_back(std::string("create ") + type->m_Name);
        return RESULT_INVALID_OPERATION;
    }

    static Result DestroyTypeOk(const ComponentTypeCreateContext*, ComponentType* type)
    {
        g_TypeCalls.push_back(std::string("destroy ") + type->m_Name);
        return RESULT_OK;
    }

    static Result DestroyTypeFailing(const ComponentTypeCreateContext*, ComponentType* type)
    {
        g_TypeCalls.push_back(std::string("destroy ") + type->m_Name);
        return RESULT_UNKNOWN_ERROR;
    }

    // Swaps the global descriptor list for an empty one during each test, so that only the test's
    // own descriptors are created, and puts the old list back afterwards.
    class ComponentTypeCreation : public FactoryTest
    {
    protected:
        ComponentTypeDescriptor* m_Saved = 0;
        ComponentTypeCreateContext m_Context;

        void SetUp() override
        {
            FactoryTest::SetUp();
            // The head must be saved before the next line drops it, or TearDown would have nothing
            // to restore.
            m_Saved = GetFirstComponentTypeDescriptor();
            SetComponentTypeDescriptors(0);
            g_TypeCalls.clear();
            g_SeenContext = 0;
            m_Context.m_ContextTable = 0;
            m_Context.m_Config = 0;
            m_Context.m_Factory = m_Factory;
            m_Context.m_Register = m_Register;
            m_Context.m_Script = 0;
        }

        void TearDown() override
        {
            SetComponentTypeDescriptors(m_Saved);
            FactoryTest::TearDown();
        }
    };

    TEST_F(ComponentTypeCreation, DescriptorsBecomeTypesInListOrder)
    {
        // Linked at the head: the last added is created first.
        AddComponentTypeDescriptor(&g_DescA, "ucomp", CreateTypeA, DestroyTypeFailing);
        AddComponentTypeDescriptor(&g_DescB, "tcomp", CreateTypeA, DestroyTypeOk);
        EXPECT_TRUE(Logged(qeLog::SEVERITY_DEBUG, "Registered component type descriptor tcomp"));
        EXPECT_EQ(&g_DescB, GetFirstComponentTypeDescriptor());

        ASSERT_EQ(RESULT_OK, CreateRegisteredComponentTypes(&m_Context));
        EXPECT_EQ(&m_Context, g_SeenContext);
        // The index, the name and the user-data flag are already set when the create function
        // runs. tcomp, added last, gets index 0.
        EXPECT_EQ((std::vector<std::string>{"create tcomp 0 user", "create ucomp 1 user"}), g_TypeCalls);
        // Creation writes the index back into the descriptor, which is linked into the list itself
        // and not copied.
        EXPECT_EQ(0u, g_DescB.m_TypeIndex);
        EXPECT_EQ(1u, g_DescA.m_TypeIndex);
        ComponentType* tcomp = GetComponentTypeAt(m_Register, 0);
        EXPECT_EQ(qeResource::FindTypeByExtension(m_Factory, "tcomp"), tcomp->m_ResourceType);
        EXPECT_FALSE(tcomp->StoresComponentUserData());

        g_TypeCalls.clear();
        // Destruction walks the list in the same order as creation, not in reverse. A failing
        // destroy function is logged and does not change the result.
        EXPECT_EQ(RESULT_OK, DestroyRegisteredComponentTypes(&m_Context));
        EXPECT_EQ((std::vector<std::string>{"destroy tcomp", "destroy ucomp"}), g_TypeCalls);
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Failed to destroy component type ucomp"));
    }

    TEST_F(ComponentTypeCreation, FailuresStopTheCreation)
    {
        struct Case
        {
            const char*                 m_SecondName;
            ComponentTypeCreateFunction m_SecondCreate;
            Result                      m_Result;
            const char*                 m_Warning;
        };
        // The first case has no resource type in the factory, the second resolves to the resource
        // type tcomp already holds, and the third passes on the result of its create function.
        const Case cases[] = {
            {"nosuchc", CreateTypeA, RESULT_UNKNOWN_ERROR, "Unable to get resource type for 'nosuchc': UNKNOWN_RESOURCE_TYPE"},
            {"tcomp", CreateTypeA, RESULT_ALREADY_REGISTERED, "Component type 'tcomp' already added!"},
            {"ucomp", CreateTypeFailing, RESULT_INVALID_OPERATION, 0},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_SecondName);
            // A new register starts each case at zero types. The old one is gone, so both contexts
            // that point to it must be given the new one.
            DeleteRegister(m_Register);
            m_Register = NewRegister();
            m_Context.m_Register = m_Register;
            m_PrototypeContext.m_Register = m_Register;
            ClearLog();
            // The same static descriptors are linked again in each case, so the list must be
            // emptied first.
            SetComponentTypeDescriptors(0);
            AddComponentTypeDescriptor(&g_DescC, c.m_SecondName, c.m_SecondCreate, 0);
            // Added last and therefore created first: tcomp succeeds before the descriptor under
            // test is reached.
            AddComponentTypeDescriptor(&g_DescA, "tcomp", CreateTypeA, 0);
            EXPECT_EQ(c.m_Result, CreateRegisteredComponentTypes(&m_Context));
            if (c.m_Warning)
            {
                EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, c.m_Warning)) << AllLines();
            }
            // Just the first tcomp counts. In the third case the type whose create function failed
            // is not left in the register.
            EXPECT_EQ(1u, GetComponentTypeCount(m_Register));
        }
    }

    TEST_F(ComponentTypeCreation, UpdateOrderListFromSettings)
    {
        // The list names types by resource extension, so the factory must know these two before
        // the names can be resolved.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "scriptc", 0, 0, TextCreate, 0, TextDestroy, 0));
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "guic", 0, 0, TextCreate, 0, TextDestroy, 0));
        TestType& test = Type("t");
        const char* names[] = {"tcomp", "scriptc", "ucomp", "guic"};
        for (const char* name : names)
            AddFactoryType(&test, name);
        // Types the list does not name keep their own order.
        GetComponentTypeAt(m_Register, 0)->SetUpdateOrder(5);
        GetComponentTypeAt(m_Register, 2)->SetUpdateOrder(3);

        // Positions count recognized names only: guic gets 0 and scriptc gets 1, since the empty
        // entry and nosuch use up no number. With ucomp at 3 and tcomp at 5 the order is {3, 1, 2,
        // 0}, and no separate sort call is needed.
        ApplyComponentTypeUpdateOrder(m_Register, m_Factory, "guic,,nosuch,scriptc");
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Unknown resource-type extension for update_order: nosuch"));
        EXPECT_EQ(0, GetComponentTypeAt(m_Register, 3)->m_UpdateOrder);
        EXPECT_EQ(1, GetComponentTypeAt(m_Register, 1)->m_UpdateOrder);
        std::vector<uint32_t> order;
        for (uint32_t i = 0; i < 4; ++i)
            order.push_back(GetComponentTypeOrderAt(m_Register, i));
        EXPECT_EQ((std::vector<uint32_t>{3, 1, 2, 0}), order);
    }
}
