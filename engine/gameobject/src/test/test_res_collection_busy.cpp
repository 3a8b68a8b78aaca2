// A collection resource replaced while its collection is busy (a component
// type's update replaces it): the old collection is finalized once it is
// idle, at the register's post-update, and the new one's init waits for
// that final, the new one not updated meanwhile; where that init fails, the
// old collection comes back, initialized again, with an error naming the
// resource. And one replaced while it is idle whose final lets the resource
// go: nothing new is built, and the resource goes with the replacement.
#include "test_res_helpers.h"

namespace qeGameObjectTest
{
    // What the hooked callback does once armed: replaces "/main.collectionc"
    // with m_Bytes, or lets the test's reference to it go.
    struct BusyReplacement
    {
        qeResource::HFactory m_Factory = 0;
        uint64_t             m_Path = 0;
        std::string          m_Bytes;
        void*                m_Resource = 0;   // released instead, when set
        bool                 m_Armed = false;
    };

    static BusyReplacement g_Busy;

    static void ActOnce()
    {
        if (!g_Busy.m_Armed)
            return;
        g_Busy.m_Armed = false;
        if (g_Busy.m_Resource)
        {
            qeResource::Release(g_Busy.m_Factory, g_Busy.m_Resource);
            return;
        }
        EXPECT_EQ(qeResource::RESULT_OK,
                  qeResource::SetResource(g_Busy.m_Factory, g_Busy.m_Path, g_Busy.m_Bytes.data(), (uint32_t)g_Busy.m_Bytes.size()));
    }

    static Result ActingUpdate(const UpdateComponentsParams*, UpdateComponentsResult*)
    {
        ActOnce();
        return RESULT_OK;
    }

    static Result ActingFinal(const FinalComponentParams* params)
    {
        ActOnce();
        return TestFinal(params);
    }

    static Result FailingInit(const InitComponentParams*)
    {
        Events().push_back("init failed");
        return RESULT_UNKNOWN_ERROR;
    }

    // The position of the first event that starts with `prefix` (at or after
    // `from`), or the number of events when there is none.
    static size_t FirstEvent(const std::string& prefix, size_t from = 0)
    {
        const std::vector<std::string>& events = Events();
        for (size_t i = from; i < events.size(); ++i)
        {
            if (events[i].compare(0, prefix.size(), prefix) == 0)
                return i;
        }
        return events.size();
    }

    class CollectionBusyReplaceTest : public RunningCollectionTest
    {
    protected:
        void SetUp() override
        {
            RunningCollectionTest::SetUp();
            g_Busy = BusyReplacement();
            g_Busy.m_Factory = m_Factory;
            g_Busy.m_Path = PathHash("/main.collectionc");
        }

        // Replaces the collection from the update of component type 0.
        void ReplaceFromUpdate(const char* fixture)
        {
            g_Busy.m_Bytes = ReadFixture(fixture);
            g_Busy.m_Armed = true;
            GetComponentTypeAt(m_Register, 0)->m_UpdateFunction = ActingUpdate;
            Events().clear();
            ClearLog();
            EXPECT_TRUE(Update(m_First, &m_Context));
            GetComponentTypeAt(m_Register, 0)->m_UpdateFunction = 0;
            EXPECT_FALSE(g_Busy.m_Armed);
        }
    };

    TEST_F(CollectionBusyReplaceTest, TheNewInitWaitsForTheOldFinal)
    {
        ReplaceFromUpdate("reload_v2.collectionc");
        HCollection second = GetResourceCollection(m_Resource);
        ASSERT_NE(m_First, second);
        ASSERT_TRUE(GetCollectionByHandle(second) != 0);
        EXPECT_NE(0u, Find(second, "/e"));
        EXPECT_EQ(0u, CountEvents("final"));
        EXPECT_EQ(0u, CountEvents("init"));
        EXPECT_EQ(1u, m_Register->m_RetiredCollections.Size());

        // Not updated while it waits: its instances join the update after
        // their init.
        EXPECT_TRUE(Update(second, &m_Context));
        EXPECT_EQ(0u, CountEvents("add"));

        PostUpdateRegister(m_Register);
        EXPECT_TRUE(IsCollectionInitialized(GetCollectionByHandle(second)));
        EXPECT_EQ(0u, m_Register->m_RetiredCollections.Size());
        EXPECT_TRUE(GetCollectionByHandle(m_First) == 0);
        EXPECT_EQ(1u, CollectionCount());
        size_t first_init = FirstEvent("init");
        ASSERT_LT(first_init, Events().size()) << AllLines();
        EXPECT_LT(FirstEvent("final"), first_init);
        EXPECT_EQ(Events().size(), FirstEvent("final", first_init));
        EXPECT_EQ("", AllLines());

        ReleaseCollection(m_Resource);
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    TEST_F(CollectionBusyReplaceTest, AFailedInitBringsTheOldCollectionBack)
    {
        HInstance b = Find(m_First, "/b");
        ReplaceFromUpdate("reload_v2.collectionc");
        GetComponentTypeAt(m_Register, 1)->m_InitFunction = FailingInit;   // bcomp: /e has one
        Events().clear();
        PostUpdateRegister(m_Register);
        GetComponentTypeAt(m_Register, 1)->m_InitFunction = TestInit;

        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "Failed to initialize collection: main")) << AllLines();
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "The collection resource /main.collectionc was replaced by a collection that could not be "
                                                  "initialized; the collection it replaced runs on."))
            << AllLines();
        ASSERT_EQ(m_First, GetResourceCollection(m_Resource));
        ASSERT_TRUE(GetCollectionByHandle(m_First) != 0);
        EXPECT_EQ(m_First, FindCollectionByNameHash(m_Register, qeHashString64("main")));
        EXPECT_TRUE(IsCollectionInitialized(GetCollectionByHandle(m_First)));
        EXPECT_TRUE(IsInstanceAlive(b));
        EXPECT_EQ(1u, CollectionCount());
        EXPECT_EQ(0u, m_Register->m_RetiredCollections.Size());
        // Finalized, then initialized again after the new init failed.
        size_t failed = FirstEvent("init failed");
        ASSERT_LT(failed, Events().size());
        EXPECT_LT(FirstEvent("final"), failed);
        EXPECT_LT(FirstEvent("init acomp", failed), Events().size());

        ReleaseCollection(m_Resource);
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    TEST_F(CollectionBusyReplaceTest, NothingIsBuiltForAResourceTheOldFinalLetGo)
    {
        g_Busy.m_Resource = m_Resource;
        g_Busy.m_Armed = true;
        GetComponentTypeAt(m_Register, 0)->m_FinalFunction = ActingFinal;
        std::string bytes = ReadFixture("reload_v2.collectionc");
        Events().clear();
        ClearLog();
        EXPECT_EQ(qeResource::RESULT_NOT_LOADED, qeResource::SetResource(m_Factory, g_Busy.m_Path, bytes.data(), (uint32_t)bytes.size()));
        GetComponentTypeAt(m_Register, 0)->m_FinalFunction = TestFinal;
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "The collection resource /main.collectionc was let go while it was being replaced"))
            << AllLines();
        EXPECT_EQ(0u, CountEvents("create"));
        EXPECT_EQ(0u, CountEvents("init"));
        PostUpdateRegister(m_Register);
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_EQ(0u, m_Register->m_RetiredCollections.Size());
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    static HCollection g_Successor = 0;
    static HRegister   g_SuccessorRegister = 0;

    static Result NamingFinal(const FinalComponentParams* params)
    {
        if (!g_Successor)
            g_Successor = NewCollection("main", g_Busy.m_Factory, g_SuccessorRegister, 16, 0, 0);
        return TestFinal(params);
    }

    // A collection whose resource went (an unloaded level) and whose final,
    // at the post-update, makes another collection of its name (the level
    // loaded again): the
    // deletion under way frees it, nothing retires it for a later
    // post-update, and the new one has the name.
    TEST_F(CollectionBusyReplaceTest, ACollectionOfItsNameMadeByTheFinalOfItsDeletionLeavesItToThatDeletion)
    {
        g_Successor = 0;
        g_SuccessorRegister = m_Register;
        GetComponentTypeAt(m_Register, 0)->m_FinalFunction = NamingFinal;
        ReleaseCollection(m_Resource);   // marks it for deletion, as an unloaded level
        PostUpdateRegister(m_Register);
        GetComponentTypeAt(m_Register, 0)->m_FinalFunction = TestFinal;
        ASSERT_NE(0u, g_Successor);
        EXPECT_TRUE(GetCollectionByHandle(m_First) == 0);
        EXPECT_EQ(0u, m_Register->m_RetiredCollections.Size());
        EXPECT_EQ(g_Successor, FindCollectionByNameHash(m_Register, qeHashString64("main")));
        PostUpdateRegister(m_Register);
        DeleteCollection(g_Successor);
        g_Successor = 0;
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }
}
