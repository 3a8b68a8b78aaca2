// A collection's life across replacements of its resource (collection_life.cpp):
// - the last replacement made runs, alone, also where the second one is made
//   from the final of the busy collection that the first one retired;
// - what is posted to a collection that waits for its init is delivered by
//   that init (a post that finds no receiver is an error of that post, not
//   of the init), moves to the collection that replaces it again before its
//   init, and comes back with it where that replacement fails; where it
//   goes without its init (unloaded, finalized and deleted, replaced and
//   unloaded, the end; finalized, replaced, and the collection built goes),
//   each such post is reported, once;
// - an object spawned into a waiting collection runs init once, with the
//   late init;
// - nothing freed stays on the retired list, and a collection asked to be
//   deleted or finalized from its own init is so once that init is over;
// - a collection built while its owner goes (LeaveWithOwner) has no name
//   and runs nothing; it goes with its resource, or takes the name and
//   runs once its owner comes back.
#include "test_res_helpers.h"

#include <qesdk/gameobject/gameobject_spawn.h>

namespace qeGameObjectTest
{
    // What an armed hook does once: replaces "/main.collectionc" with m_Bytes.
    struct LifeReplacement
    {
        qeResource::HFactory m_Factory = 0;
        uint64_t             m_Path = 0;
        std::string          m_Bytes;
        bool                 m_Armed = false;
    };

    static LifeReplacement g_Update;
    static LifeReplacement g_Final;
    static HCollection     g_Self = 0;
    static bool            g_DeleteSelf = false;
    static bool            g_FinalSelf = false;

    static void ReplaceOnce(LifeReplacement* replacement)
    {
        if (!replacement->m_Armed)
            return;
        replacement->m_Armed = false;
        EXPECT_EQ(qeResource::RESULT_OK, qeResource::SetResource(replacement->m_Factory, replacement->m_Path, replacement->m_Bytes.data(),
                                                                 (uint32_t)replacement->m_Bytes.size()));
    }

    static Result ReplacingUpdate(const UpdateComponentsParams*, UpdateComponentsResult*)
    {
        ReplaceOnce(&g_Update);
        return RESULT_OK;
    }

    static Result ReplacingFinal(const FinalComponentParams* params)
    {
        ReplaceOnce(&g_Final);
        return TestFinal(params);
    }

    static Result RecordingMessage(const ComponentMessageParams* params)
    {
        Events().push_back(std::string("message ") + qeHashReverseSafe64(GetInstanceId(params->m_Instance)) + " " +
                           qeHashReverseSafe64(params->m_Message->m_Id));
        return RESULT_OK;
    }

    static Result SelfEndingInit(const InitComponentParams* params)
    {
        if (g_DeleteSelf)
        {
            g_DeleteSelf = false;
            DeleteCollection(g_Self);
        }
        if (g_FinalSelf)
        {
            g_FinalSelf = false;
            EXPECT_TRUE(Final(g_Self));
        }
        return TestInit(params);
    }

    class CollectionLifeTest : public RunningCollectionTest
    {
    protected:
        void SetUp() override
        {
            RunningCollectionTest::SetUp();
            for (LifeReplacement* replacement : {&g_Update, &g_Final})
            {
                *replacement = LifeReplacement();
                replacement->m_Factory = m_Factory;
                replacement->m_Path = PathHash("/main.collectionc");
            }
            GetComponentTypeAt(m_Register, 0)->m_OnMessageFunction = RecordingMessage;
        }

        void TearDown() override
        {
            g_Self = 0;
            g_DeleteSelf = g_FinalSelf = false;
            ResourceTest::TearDown();
        }

        // Replaces the collection from the update of component type 0: the
        // collection is busy, so the new one waits for its init.
        HCollection ReplaceFromUpdate(const char* fixture)
        {
            g_Update.m_Bytes = ReadFixture(fixture);
            g_Update.m_Armed = true;
            GetComponentTypeAt(m_Register, 0)->m_UpdateFunction = ReplacingUpdate;
            EXPECT_TRUE(Update(m_First, &m_Context));
            GetComponentTypeAt(m_Register, 0)->m_UpdateFunction = 0;
            EXPECT_FALSE(g_Update.m_Armed);
            HCollection waiting = GetResourceCollection(m_Resource);
            EXPECT_NE(m_First, waiting);
            EXPECT_FALSE(IsCollectionInitialized(GetCollectionByHandle(waiting)));
            return waiting;
        }

        void Replace(const char* fixture)
        {
            std::string bytes = ReadFixture(fixture);
            EXPECT_EQ(qeResource::RESULT_OK,
                      qeResource::SetResource(m_Factory, PathHash("/main.collectionc"), bytes.data(), (uint32_t)bytes.size()));
        }

        // Posts `message` to main:<path>#sprite (plain.goc's component of type 0).
        void PostToMain(const char* path, const char* message)
        {
            qeMessage::HSocket socket = 0;
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::GetSocket("main", &socket));
            qeMessage::URL receiver;
            qeMessage::ClearURL(&receiver);
            receiver.m_Socket = socket;
            receiver.m_Path = qeHashString64(path);
            receiver.m_Fragment = qeHashString64("sprite");
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &receiver, qeHashString64(message), 0, 0, 0, 0, 0, 0));
        }

        std::vector<std::string> Messages()
        {
            std::vector<std::string> messages;
            for (const std::string& event : Events())
                if (event.compare(0, 8, "message ") == 0)
                    messages.push_back(event);
            return messages;
        }

        // The collection behind the resource runs alone and is initialized.
        void ExpectRunningAlone(const char* with_id)
        {
            HCollection running = GetResourceCollection(m_Resource);
            Collection* collection = GetCollectionByHandle(running);
            ASSERT_TRUE(collection != 0);
            EXPECT_TRUE(IsCollectionInitialized(collection));
            EXPECT_NE(0u, Find(running, with_id));
            EXPECT_EQ(1u, CollectionCount());
            EXPECT_EQ(0u, m_Register->m_RetiredCollections.Size());
            EXPECT_EQ(running, FindCollectionByNameHash(m_Register, qeHashString64("main")));
        }
    };

    // The first replacement is made from the busy collection's update; the
    // second from that collection's final, which the post-update runs: the
    // second is what runs from then on, initialized, and hears what is
    // posted to it.
    TEST_F(CollectionLifeTest, TheLastReplacementRunsWhenTheOldFinalReplacesAgain)
    {
        HCollection waiting = ReplaceFromUpdate("reload_v2.collectionc");
        g_Final.m_Bytes = ReadFixture("reload_v3.collectionc");
        g_Final.m_Armed = true;
        GetComponentTypeAt(m_Register, 0)->m_FinalFunction = ReplacingFinal;
        Events().clear();
        ClearLog();
        PostUpdateRegister(m_Register);
        GetComponentTypeAt(m_Register, 0)->m_FinalFunction = TestFinal;
        EXPECT_FALSE(g_Final.m_Armed);

        EXPECT_TRUE(GetCollectionByHandle(m_First) == 0);
        EXPECT_TRUE(GetCollectionByHandle(waiting) == 0);
        ExpectRunningAlone("/f");
        HCollection last = GetResourceCollection(m_Resource);
        PostToMain("/f", "hello");
        Events().clear();
        EXPECT_TRUE(Update(last, &m_Context));
        EXPECT_TRUE(PostUpdate(last));
        EXPECT_EQ(std::vector<std::string>{"message /f hello"}, Messages());
        EXPECT_EQ("", AllLines());

        ReleaseCollection(m_Resource);
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // A post that waited for the late init and finds no receiver is an
    // error of that post; the init succeeds and the others are delivered.
    TEST_F(CollectionLifeTest, APostToAMissingObjectDoesNotFailTheLateInit)
    {
        ReplaceFromUpdate("reload_v2.collectionc");
        PostToMain("/ghost", "hello");
        PostToMain("/e", "hi");
        Events().clear();
        ClearLog();
        PostUpdateRegister(m_Register);

        ExpectRunningAlone("/e");
        EXPECT_TRUE(GetCollectionByHandle(m_First) == 0);
        EXPECT_EQ(std::vector<std::string>{"message /e hi"}, Messages());
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Instance '/ghost' could not be found when dispatching message 'hello'")) << AllLines();
        EXPECT_FALSE(Logged(qeLog::SEVERITY_WARNING, "Failed to initialize collection")) << AllLines();
        EXPECT_FALSE(Logged(qeLog::SEVERITY_ERROR, "could not be initialized")) << AllLines();

        ReleaseCollection(m_Resource);
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // What waited for a collection's init moves to the collection that
    // replaces it before that init (from outside any walk, or again from the
    // old collection's final), in the order it was posted; where nothing
    // takes its place, each post is reported.
    TEST_F(CollectionLifeTest, PostsThatWaitedMoveToTheCollectionThatTookItsPlace)
    {
        struct Case
        {
            const char* m_Name;
            bool        m_FromFinal;
        };
        for (const Case& c : {Case{"replaced again from outside", false}, Case{"replaced again from the old final", true}})
        {
            SCOPED_TRACE(c.m_Name);
            if (m_First != GetResourceCollection(m_Resource))
            {
                // Back to the first contents, running.
                Replace("main.collectionc");
                PostUpdateRegister(m_Register);
                m_First = GetResourceCollection(m_Resource);
                ASSERT_TRUE(IsCollectionInitialized(GetCollectionByHandle(m_First)));
            }
            ReplaceFromUpdate("reload_v2.collectionc");
            PostToMain("/e", "hello1");
            if (c.m_FromFinal)
            {
                g_Final.m_Bytes = ReadFixture("reload_v3.collectionc");
                g_Final.m_Armed = true;
                GetComponentTypeAt(m_Register, 0)->m_FinalFunction = ReplacingFinal;
            }
            else
            {
                Replace("reload_v3.collectionc");
                PostToMain("/e", "hello2");
            }
            Events().clear();
            ClearLog();
            PostUpdateRegister(m_Register);
            GetComponentTypeAt(m_Register, 0)->m_FinalFunction = TestFinal;
            ExpectRunningAlone("/f");
            std::vector<std::string> expected = {"message /e hello1"};
            if (!c.m_FromFinal)
                expected.push_back("message /e hello2");
            EXPECT_EQ(expected, Messages());
            EXPECT_EQ("", AllLines());
        }
        ReleaseCollection(m_Resource);
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // A waiting collection whose replacement fails comes back waiting, with
    // what was posted to it: its late init delivers it.
    TEST_F(CollectionLifeTest, PostsThatWaitedComeBackWithTheWaitingCollection)
    {
        HCollection waiting = ReplaceFromUpdate("reload_v2.collectionc");
        PostToMain("/e", "hello");
        std::string bytes = ReadFixture("reload_bad.collectionc");
        EXPECT_NE(qeResource::RESULT_OK,
                  qeResource::SetResource(m_Factory, PathHash("/main.collectionc"), bytes.data(), (uint32_t)bytes.size()));
        ASSERT_EQ(waiting, GetResourceCollection(m_Resource));
        EXPECT_FALSE(IsCollectionInitialized(GetCollectionByHandle(waiting)));
        Events().clear();
        ClearLog();
        PostUpdateRegister(m_Register);
        ExpectRunningAlone("/e");
        EXPECT_EQ(std::vector<std::string>{"message /e hello"}, Messages());
        EXPECT_EQ("", AllLines());
        ReleaseCollection(m_Resource);
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // A waiting collection that goes without its init, however it goes,
    // reports each post that waited for that init, once, and delivers
    // none; one whose owner's final ended the wait and that its owner's
    // return initializes gets them, and reports nothing.
    TEST_F(CollectionLifeTest, PostsThatWaitedAreReportedWhenTheWaitingCollectionGoesWithoutItsInit)
    {
        enum How
        {
            UNLOADED,                // its resource let go, as its proxy's unload does
            FINALIZED_AND_UNLOADED,  // its owner's final, then its deletion
            REPLACED_AND_UNLOADED,   // replaced again (the new one waits too), then unloaded
            GAME_ENDS,               // every collection deleted
            FINALIZED_AND_INITIALIZED,
            // Finalized, then replaced before an init: what waited moves to
            // the collection built, which waits for the init of what holds
            // it; it goes with that collection, or that init delivers it.
            FINALIZED_REPLACED_AND_UNLOADED,             // by its holder (a proxy's final)
            FINALIZED_WITH_OWNER_REPLACED_AND_UNLOADED,  // with its owner, which goes
            FINALIZED_WITH_OWNER_REPLACED_AND_INITIALIZED,  // with its owner, which comes back
        };
        struct Case
        {
            const char* m_Name;
            How         m_How;
        };
        const Case cases[] = {
            {"unloaded", UNLOADED},
            {"finalized with its owner and unloaded", FINALIZED_AND_UNLOADED},
            {"replaced again and unloaded", REPLACED_AND_UNLOADED},
            {"the game ends", GAME_ENDS},
            {"finalized with its owner, initialized when it comes back", FINALIZED_AND_INITIALIZED},
            {"finalized, replaced and unloaded", FINALIZED_REPLACED_AND_UNLOADED},
            {"finalized with its owner, replaced, and the owner goes", FINALIZED_WITH_OWNER_REPLACED_AND_UNLOADED},
            {"finalized with its owner, replaced, and the owner comes back", FINALIZED_WITH_OWNER_REPLACED_AND_INITIALIZED},
        };
        const std::string dropped = "waited for the init of the collection 'main', which went before it ran: the message is dropped.\n";
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            if (!m_Resource)
            {
                ASSERT_EQ(qeResource::RESULT_OK, Get("/main.collectionc", &m_Resource));
                m_First = GetResourceCollection(m_Resource);
                ASSERT_TRUE(Init(m_First));
            }
            HCollection waiting = ReplaceFromUpdate("reload_v2.collectionc");
            PostToMain("/e", "hello1");
            PostToMain("/ghost", "hello2");
            Events().clear();
            ClearLog();
            switch (c.m_How)
            {
                case UNLOADED:
                    ReleaseCollection(m_Resource);
                    break;
                case FINALIZED_AND_UNLOADED:
                    EXPECT_TRUE(Final(waiting));
                    ReleaseCollection(m_Resource);
                    break;
                case REPLACED_AND_UNLOADED:
                    Replace("reload_v3.collectionc");
                    EXPECT_EQ(LIFE_WAITING, GetCollectionByHandle(GetResourceCollection(m_Resource))->m_Life);
                    ReleaseCollection(m_Resource);
                    break;
                case GAME_ENDS:
                    DeleteAllCollections(m_Register);
                    qeResource::Release(m_Factory, m_Resource);
                    break;
                case FINALIZED_AND_INITIALIZED:
                    EXPECT_TRUE(Final(waiting));
                    EXPECT_TRUE(Init(waiting));
                    PostUpdateRegister(m_Register);
                    ReleaseCollection(m_Resource);
                    break;
                case FINALIZED_REPLACED_AND_UNLOADED:
                case FINALIZED_WITH_OWNER_REPLACED_AND_UNLOADED:
                case FINALIZED_WITH_OWNER_REPLACED_AND_INITIALIZED:
                {
                    const bool owner_goes = c.m_How != FINALIZED_REPLACED_AND_UNLOADED;
                    EXPECT_TRUE(Final(waiting));
                    if (owner_goes)
                        LeaveWithOwner(waiting);
                    Replace("reload_v3.collectionc");
                    HCollection built = GetResourceCollection(m_Resource);
                    const Collection* collection = GetCollectionByHandle(built);
                    EXPECT_EQ(LIFE_WAITING, owner_goes ? collection->m_LifeBeforeWithdrawal : collection->m_Life);
                    // The old collection's final, which the built one does
                    // not wait for: nothing of it runs.
                    PostUpdateRegister(m_Register);
                    EXPECT_FALSE(IsCollectionInitialized(GetCollectionByHandle(built)));
                    EXPECT_EQ(0u, CountEvents("init"));
                    EXPECT_EQ(std::vector<std::string>{}, Messages());
                    if (c.m_How == FINALIZED_WITH_OWNER_REPLACED_AND_INITIALIZED)
                    {
                        ReturnWithOwner(built);
                        EXPECT_EQ(HOLDER_INIT_RAN, HolderInit(built));
                    }
                    ReleaseCollection(m_Resource);
                    break;
                }
            }
            m_Resource = 0;
            EXPECT_EQ(0u, CollectionCount());
            EXPECT_EQ(0u, m_Register->m_RetiredCollections.Size());
            if (c.m_How == FINALIZED_AND_INITIALIZED || c.m_How == FINALIZED_WITH_OWNER_REPLACED_AND_INITIALIZED)
            {
                EXPECT_EQ(std::vector<std::string>{"message /e hello1"}, Messages());
                EXPECT_EQ("Instance '/ghost' could not be found when dispatching message 'hello2' sent from :#\n", AllLines());
            }
            else
            {
                EXPECT_EQ(std::vector<std::string>{}, Messages());
                EXPECT_EQ("The message 'hello1' posted to 'main:/e' " + dropped + "The message 'hello2' posted to 'main:/ghost' " + dropped,
                          AllLines());
            }
        }
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // What was posted to a running collection and not dispatched yet (what
    // its init posted, such as input focus taken) comes back with it when a
    // replacement of it is refused; where the replacement runs, it goes with
    // the old collection, as before, with no report.
    TEST_F(CollectionLifeTest, PostsNotDispatchedYetComeBackWithARunningCollection)
    {
        Replace("reload_v2.collectionc");
        PostUpdateRegister(m_Register);
        HCollection running = GetResourceCollection(m_Resource);
        PostToMain("/e", "hello");
        std::string bytes = ReadFixture("reload_bad.collectionc");
        ClearLog();
        Events().clear();
        EXPECT_NE(qeResource::RESULT_OK,
                  qeResource::SetResource(m_Factory, PathHash("/main.collectionc"), bytes.data(), (uint32_t)bytes.size()));
        ASSERT_EQ(running, GetResourceCollection(m_Resource));
        PostUpdateRegister(m_Register);
        ExpectRunningAlone("/e");
        uint64_t socket = GetCollectionSocket(running);
        EXPECT_TRUE(DispatchCollectionMessages(running, &socket, 1));
        EXPECT_EQ(std::vector<std::string>{"message /e hello"}, Messages());

        PostToMain("/e", "gone");
        Replace("reload_v3.collectionc");
        Events().clear();
        ClearLog();
        PostUpdateRegister(m_Register);
        ExpectRunningAlone("/f");
        HCollection next = GetResourceCollection(m_Resource);
        socket = GetCollectionSocket(next);
        EXPECT_TRUE(DispatchCollectionMessages(next, &socket, 1));
        EXPECT_EQ(std::vector<std::string>{}, Messages());
        EXPECT_EQ("", AllLines());
        ReleaseCollection(m_Resource);
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // Objects spawned into a waiting collection (from the old collection's
    // scripts, which reach it) are initialized by its late init, once.
    TEST_F(CollectionLifeTest, AnObjectSpawnedIntoAWaitingCollectionRunsInitOnce)
    {
        HCollection waiting = ReplaceFromUpdate("reload_v2.collectionc");
        void* prototype = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/plain.goc", &prototype));
        Events().clear();
        ClearLog();
        HInstance kid = 0;
        ASSERT_EQ(RESULT_OK, Spawn(waiting, (Prototype*)prototype, "/plain.goc", qeHashString64("/kid"), 0, qeVMath::Vector3(0.0f),
                                   qeVMath::Quat(0.0f, 0.0f, 0.0f, 1.0f), qeVMath::Vector3(1.0f), &kid));
        qeResource::Release(m_Factory, prototype);
        EXPECT_EQ(0u, CountEvents("init")) << "nothing of a waiting collection runs before its init";
        PostUpdateRegister(m_Register);
        ExpectRunningAlone("/kid");
        // plain.goc has two components: /e's and the kid's, once each.
        EXPECT_EQ(4u, CountEvents("init"));
        EXPECT_EQ(4u, CountEvents("add"));
        EXPECT_FALSE(Logged(qeLog::SEVERITY_WARNING, "is initialized twice")) << AllLines();
        EXPECT_EQ("", AllLines());

        ReleaseCollection(m_Resource);
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // The collection that waited for a busy one's final fails its init, and
    // what its deletion runs (a level its proxy unloads, whose final
    // replaces the resource again) makes a new replacement: the last
    // replacement made runs, initialized in place of the one that failed,
    // and the retired collection goes.
    static bool g_FailOnce = false;

    static Result ArmingFailingInit(const InitComponentParams* params)
    {
        TestInit(params);
        if (!g_FailOnce)
            return RESULT_OK;
        g_FailOnce = false;
        g_Final.m_Armed = true;
        return RESULT_UNKNOWN_ERROR;
    }

    static Result ReplacingDestroy(const DestroyComponentParams* params)
    {
        ReplaceOnce(&g_Final);
        return TestDestroy(params);
    }

    TEST_F(CollectionLifeTest, AReplacementMadeWhileAFailedInitIsTakenDownRunsInItsPlace)
    {
        ReplaceFromUpdate("reload_v2.collectionc");
        g_Final.m_Bytes = ReadFixture("reload_v3.collectionc");
        g_FailOnce = true;
        GetComponentTypeAt(m_Register, 0)->m_InitFunction = ArmingFailingInit;
        GetComponentTypeAt(m_Register, 0)->m_DestroyFunction = ReplacingDestroy;
        PostUpdateRegister(m_Register);
        GetComponentTypeAt(m_Register, 0)->m_InitFunction = TestInit;
        GetComponentTypeAt(m_Register, 0)->m_DestroyFunction = TestDestroy;
        EXPECT_FALSE(g_Final.m_Armed) << "the deletion made the replacement";
        PostUpdateRegister(m_Register);
        ExpectRunningAlone("/f");

        ReleaseCollection(m_Resource);
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // An object's first component finalizes the object's collection from its
    // init (its game code replaced what holds the collection): the final
    // reaches only the components whose init ran, and the component after
    // it runs no init after the object's final, nor a final before its init.
    static bool g_FinalFromInit = false;

    static Result FinalizingInit(const InitComponentParams* params)
    {
        Result result = TestInit(params);
        if (g_FinalFromInit)
        {
            g_FinalFromInit = false;
            EXPECT_TRUE(Final(g_Self));
        }
        return result;
    }

    TEST_F(CollectionLifeTest, AnObjectFinalizedUnderItsInitRunsNoFurtherInitNorFinalBeforeInit)
    {
        void* prototype = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/plain.goc", &prototype));
        g_Self = m_First;
        g_FinalFromInit = true;
        GetComponentTypeAt(m_Register, 0)->m_InitFunction = FinalizingInit;
        Events().clear();
        HInstance kid = 0;
        Spawn(m_First, (Prototype*)prototype, "/plain.goc", qeHashString64("/kid"), 0, qeVMath::Vector3(0.0f),
              qeVMath::Quat(0.0f, 0.0f, 0.0f, 1.0f), qeVMath::Vector3(1.0f), &kid);
        GetComponentTypeAt(m_Register, 0)->m_InitFunction = TestInit;
        qeResource::Release(m_Factory, prototype);
        EXPECT_FALSE(g_FinalFromInit);
        EXPECT_FALSE(IsCollectionInitialized(GetCollectionByHandle(m_First)));
        // The kid: its sprite's init, then its final with the collection's
        // other objects; its shape (after the sprite) neither: the only
        // shape final is /e's.
        EXPECT_EQ(1u, CountEvents("init")) << ::testing::PrintToString(Events());
        EXPECT_EQ(1u, CountEvents("init acomp")) << ::testing::PrintToString(Events());
        EXPECT_EQ(1u, CountEvents("final bcomp")) << ::testing::PrintToString(Events());
        Events().clear();
        PostUpdateRegister(m_Register);
        EXPECT_EQ(0u, CountEvents("init")) << ::testing::PrintToString(Events());

        ReleaseCollection(m_Resource);
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // A retired collection deleted through its handle before the post-update
    // (as an unload does) leaves the retired list: the post-update reads
    // nothing freed.
    TEST_F(CollectionLifeTest, ARetiredCollectionDeletedByHandleLeavesTheRetiredList)
    {
        ReplaceFromUpdate("reload_v2.collectionc");
        ASSERT_EQ(1u, m_Register->m_RetiredCollections.Size());
        DeleteCollection(m_First);
        EXPECT_TRUE(GetCollectionByHandle(m_First) == 0);
        EXPECT_EQ(0u, m_Register->m_RetiredCollections.Size());
        PostUpdateRegister(m_Register);
        ReleaseCollection(m_Resource);
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // A collection that its own init deletes or finalizes: the init runs to
    // its end first (every object initialized, none finalized under it);
    // the final follows, and the deletion is the post-update's.
    TEST_F(CollectionLifeTest, AnInitThatEndsItsOwnCollectionRunsToItsEndFirst)
    {
        for (bool deletes : {false, true})
        {
            SCOPED_TRACE(deletes ? "deleted" : "finalized");
            void* resource = 0;
            ASSERT_EQ(qeResource::RESULT_OK, Get("/other.collectionc", &resource));
            g_Self = GetResourceCollection(resource);
            g_DeleteSelf = deletes;
            g_FinalSelf = !deletes;
            GetComponentTypeAt(m_Register, 0)->m_InitFunction = SelfEndingInit;
            Events().clear();
            Init(g_Self);
            GetComponentTypeAt(m_Register, 0)->m_InitFunction = TestInit;
            // Two objects of two components: every init before any final.
            ASSERT_EQ(4u, CountEvents("init")) << ::testing::PrintToString(Events());
            size_t last_init = 0;
            for (size_t i = 0; i < Events().size(); ++i)
                if (Events()[i].compare(0, 4, "init") == 0)
                    last_init = i;
            for (size_t i = 0; i < last_init; ++i)
                EXPECT_NE(0, Events()[i].compare(0, 5, "final")) << ::testing::PrintToString(Events());
            if (deletes)
            {
                EXPECT_TRUE(GetCollectionByHandle(g_Self) != 0) << "deleted under its own init";
                PostUpdateRegister(m_Register);
                EXPECT_TRUE(GetCollectionByHandle(g_Self) == 0);
            }
            else
            {
                EXPECT_EQ(4u, CountEvents("final"));
                EXPECT_FALSE(IsCollectionInitialized(GetCollectionByHandle(g_Self)));
            }
            qeResource::Release(m_Factory, resource);
            PostUpdateRegister(m_Register);
        }
        ReleaseCollection(m_Resource);
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // The owner of the collection (a proxy's game object) ran its final:
    // what replacements build from then on, again and where one fails, has
    // no name, so no post reaches it, and runs no callback. Where the owner
    // goes, it goes with the resource; where the owner comes back, it takes
    // the name and runs from its init.
    TEST_F(CollectionLifeTest, ACollectionBuiltWhileItsOwnerGoesHasNoNameUntilItComesBack)
    {
        for (bool comes_back : {false, true})
        {
            SCOPED_TRACE(comes_back ? "the owner comes back" : "the owner goes");
            if (!m_Resource)
            {
                ASSERT_EQ(qeResource::RESULT_OK, Get("/main.collectionc", &m_Resource));
                m_First = GetResourceCollection(m_Resource);
                ASSERT_TRUE(Init(m_First));
            }
            auto nameless = [&]() {
                qeMessage::HSocket socket = 0;
                return qeMessage::GetSocket("main", &socket) != qeMessage::RESULT_OK &&
                       FindCollectionByNameHash(m_Register, qeHashString64("main")) == 0;
            };
            ASSERT_TRUE(Final(m_First));
            LeaveWithOwner(m_First);
            Events().clear();
            ClearLog();

            Replace("reload_v2.collectionc");
            HCollection built = GetResourceCollection(m_Resource);
            ASSERT_NE(m_First, built);
            EXPECT_TRUE(nameless());
            std::string bytes = ReadFixture("reload_bad.collectionc");
            EXPECT_NE(qeResource::RESULT_OK,
                      qeResource::SetResource(m_Factory, PathHash("/main.collectionc"), bytes.data(), (uint32_t)bytes.size()));
            EXPECT_EQ(built, GetResourceCollection(m_Resource)) << "the failed replacement leaves it in place";
            EXPECT_TRUE(nameless()) << "after the failed replacement";
            ClearLog();
            Replace("reload_v3.collectionc");
            built = GetResourceCollection(m_Resource);
            EXPECT_TRUE(nameless()) << "after a second replacement";
            EXPECT_FALSE(IsCollectionInitialized(GetCollectionByHandle(built)));
            Update(built, &m_Context);
            PostUpdate(built);
            PostUpdateRegister(m_Register);
            EXPECT_EQ(0u, CountEvents("init"));
            EXPECT_EQ(0u, CountEvents("final"));

            if (comes_back)
            {
                ReturnWithOwner(built);
                ASSERT_EQ(HOLDER_INIT_RAN, HolderInit(built));
                ExpectRunningAlone("/f");
                EXPECT_EQ(4u, CountEvents("init"));
                PostToMain("/f", "hello");
                Events().clear();
                EXPECT_TRUE(Update(built, &m_Context));
                EXPECT_EQ(std::vector<std::string>{"message /f hello"}, Messages());
            }
            else
            {
                EXPECT_EQ(0u, CollectionCount());
            }
            Events().clear();
            ReleaseCollection(m_Resource);
            m_Resource = 0;
            EXPECT_TRUE(GetCollectionByHandle(built) == 0);
            EXPECT_EQ(0u, CollectionCount());
            EXPECT_EQ(0u, m_Register->m_RetiredCollections.Size());
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
            EXPECT_EQ(comes_back ? 4u : 0u, CountEvents("final")) << "a final only after an init";
            EXPECT_EQ("", AllLines());
        }
    }
}
