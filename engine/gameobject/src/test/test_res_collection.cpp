// Collection resources: a collection file becomes a live collection with its
// hierarchy, world transforms and component properties; bad files fail and
// leave nothing behind, or are logged while the load goes on; reloads replace
// the collection behind the same resource or keep the old one running.
#include <algorithm>

#include "test_res_helpers.h"

#include <qesdk/gameobject/gameobject_spawn.h>

namespace qeGameObjectTest
{
    static void ExpectNear(const qeVMath::Vector3& expected, const qeVMath::Vector3& actual)
    {
        EXPECT_NEAR(expected.x, actual.x, 1e-5f);
        EXPECT_NEAR(expected.y, actual.y, 1e-5f);
        EXPECT_NEAR(expected.z, actual.z, 1e-5f);
    }

    TEST_F(ResourceTest, CollectionLoadsWithHierarchyTransformsAndProperties)
    {
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/main.collectionc", &resource));
        HCollection collection = GetResourceCollection(resource);
        ASSERT_NE(0u, collection);
        EXPECT_EQ(collection, FindCollectionByNameHash(m_Register, qeHashString64("main")));
        EXPECT_NE(0u, GetCollectionSocket(collection));
        EXPECT_FALSE(IsCollectionInitialized(GetCollectionByHandle(collection)));
        EXPECT_EQ(4u, GetInstanceCount(collection));

        HInstance a = Find(collection, "/a");
        HInstance b = Find(collection, "/b");
        HInstance c = Find(collection, "/level/c");
        HInstance d = Find(collection, "/level/d");
        ASSERT_TRUE(a && b && c && d);

        // /a (scale 2 at x 10) is the parent of /b (x 1): /b is at x 12.
        EXPECT_EQ(a, GetParent(b));
        EXPECT_EQ(0u, GetParent(a));
        ExpectNear(qeVMath::Vector3(12.0f, 0.0f, 0.0f), GetInstanceWorldPosition(b));
        EXPECT_FLOAT_EQ(2.0f, GetInstanceWorldUniformScale(b));
        // scale3 (0, 0, 0) takes the uniform scale; (0, 0, 1) stays as it is.
        ExpectNear(qeVMath::Vector3(2.0f, 2.0f, 2.0f), GetInstanceScale(a));
        ExpectNear(qeVMath::Vector3(0.0f, 0.0f, 1.0f), GetInstanceScale(c));
        // A relative child id completes the parent's path.
        EXPECT_EQ(c, GetParent(d));
        EXPECT_EQ(qeHashString64("/level/x"), GetAbsoluteIdentifier(d, "x"));

        // Components exist (not initialized) and the property overrides went
        // to the component they name; /level/d has none and gets an empty set.
        EXPECT_EQ(3u, CountEvents("create acomp 0"));    // the scripts of /a and /level/d, the sprite of /b
        EXPECT_EQ(1u, CountEvents("create bcomp 1 -"));  // the shape of /b, without user data
        EXPECT_EQ(1u, CountEvents("props /a speed=5"));
        EXPECT_EQ(1u, CountEvents("props /level/d none"));
        EXPECT_EQ(0u, CountEvents("init"));

        qeResource::ResourceDescriptor* descriptor = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::GetDescriptor(m_Factory, "/main.collectionc", &descriptor));
        EXPECT_EQ(6500u + 92u * 1024u + 8u * 16u, descriptor->m_ResourceSize);
        EXPECT_EQ(1u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/x.zcomp")));

        // Releasing the resource marks the collection; the register deletes it
        // and every prototype and property resource goes with it.
        qeResource::Release(m_Factory, resource);
        EXPECT_EQ(1u, CollectionCount());
        PostUpdateRegister(m_Register);
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_FALSE(IsInstanceAlive(b));
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    TEST_F(ResourceTest, CollectionLimitsAndEmptyCollections)
    {
        void* limits = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/limits.collectionc", &limits));
        EXPECT_EQ(5u, GetCollectionCapacity(GetResourceCollection(limits)));
        void* empty = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/empty.collectionc", &empty));
        EXPECT_EQ(0u, GetInstanceCount(GetResourceCollection(empty)));
        ReleaseCollection(limits);
        ReleaseCollection(empty);
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // Files that cannot become a collection: the load fails with the logged
    // reason, and neither the collection nor any resource or component it got
    // on the way is left.
    TEST_F(ResourceTest, BadCollectionsFailAndLeaveNothing)
    {
        struct Case
        {
            const char*        m_Path;
            const char*        m_Name;
            qeResource::Result m_Result;
            const char*        m_Log;
        };
        const Case cases[] = {
            {"/missing_proto.collectionc", "missing_proto", qeResource::RESULT_FORMAT_ERROR,
             "Could not instantiate game object from prototype /nope.goc."},
            {"/dup_proto.collectionc", "dup_proto", qeResource::RESULT_FORMAT_ERROR,
             "The id 'sprite' has already been used in the prototype /dup.goc."},
            {"/noud.collectionc", "noud", qeResource::RESULT_FORMAT_ERROR,
             "Unable to set properties for the component 'props' in game object '/b' since it has no ability to store them."},
            {"/wrongtype.collectionc", "wrongtype", qeResource::RESULT_FORMAT_ERROR,
             "Could not load properties for component 'script' of game object '/a' in collection /wrongtype.collectionc"},
            {"/badprops.collectionc", "badprops", qeResource::RESULT_FORMAT_ERROR,
             "Could not read properties of game object '/a' in collection /badprops.collectionc."},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Path);
            ClearLog();
            Events().clear();
            void* resource = 0;
            EXPECT_EQ(c.m_Result, Get(c.m_Path, &resource));
            EXPECT_TRUE(resource == 0);
            EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, c.m_Log)) << AllLines();
            EXPECT_EQ(0u, FindCollectionByNameHash(m_Register, qeHashString64(c.m_Name)));
            EXPECT_EQ(0u, CollectionCount());
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
            // Every component made was destroyed again, and none that was not.
            EXPECT_EQ(CountEvents("create acomp"), CountEvents("destroy acomp"));
            EXPECT_EQ(CountEvents("create bcomp"), CountEvents("destroy bcomp"));
        }

        const char garbage[] = "\x0a\xff\xff\xff\x0f";
        void* resource = 0;
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR,
                  qeResource::CreateResource(m_Factory, "/garbage.collectionc", garbage, sizeof(garbage) - 1, &resource));
        EXPECT_EQ(0u, CollectionCount());
    }

    // The component create results map to resource results; a failing
    // instance with a child is taken out without leaving the child dangling.
    TEST_F(ResourceTest, ComponentFailuresFailTheLoad)
    {
        struct Case
        {
            const char*        m_Path;
            Result             m_Failure;
            qeResource::Result m_Result;
        };
        const Case cases[] = {
            {"/main.collectionc", RESULT_UNKNOWN_ERROR, qeResource::RESULT_UNKNOWN_ERROR},
            {"/main.collectionc", RESULT_OUT_OF_RESOURCES, qeResource::RESULT_TOO_MANY_COMPONENTS},
            {"/main.collectionc", RESULT_INVALID_OPERATION, qeResource::RESULT_FORMAT_ERROR},
            {"/deep_fail.collectionc", RESULT_UNKNOWN_ERROR, qeResource::RESULT_UNKNOWN_ERROR},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Path);
            Events().clear();
            m_A->m_FailCreateAt = 0;
            m_A->m_FailResult = c.m_Failure;
            void* resource = 0;
            EXPECT_EQ(c.m_Result, Get(c.m_Path, &resource));
            EXPECT_EQ(0u, CollectionCount());
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
            // Failed creates were unwound by the component layer; the
            // instances that had components were destroyed with the collection.
            EXPECT_EQ(CountEvents("create bcomp"), CountEvents("destroy bcomp"));
        }
    }

    // Problems that are logged while the load goes on.
    TEST_F(ResourceTest, LoggedProblemsDoNotStopTheLoad)
    {
        struct Case
        {
            const char* m_Path;
            const char* m_Log;
        };
        const Case cases[] = {
            {"/clash.collectionc", "Unable to set identifier /a. Name clash?"},
            {"/missing_child.collectionc", "Child not found: nobody"},
            {"/cycle.collectionc", "Unable to set /b as parent to a (-7)"},
            {"/subcoll.collectionc", "Sub collections must be merged before loading."},
            {"/noslash.collectionc", "The id of noslash has an incorrect format, missing path specifier."},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Path);
            ClearLog();
            Events().clear();
            void* resource = 0;
            ASSERT_EQ(qeResource::RESULT_OK, Get(c.m_Path, &resource));
            EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, c.m_Log)) << AllLines();
            HCollection collection = GetResourceCollection(resource);

            if (strcmp(c.m_Path, "/clash.collectionc") == 0)
            {
                // Both /a entries are instances with their own components,
                // made once each; /b hangs under the second, unnamed one.
                EXPECT_EQ(3u, GetInstanceCount(collection));
                EXPECT_EQ(2u, CountEvents("create acomp"));
                EXPECT_EQ(2u, CountEvents("create bcomp"));
                HInstance b = Find(collection, "/b");
                EXPECT_NE(0u, GetParent(b));
                EXPECT_NE(Find(collection, "/a"), GetParent(b));
                EXPECT_EQ(0u, GetChildCount(Find(collection, "/a")));
            }
            else if (strcmp(c.m_Path, "/missing_child.collectionc") == 0)
            {
                EXPECT_EQ(Find(collection, "/a"), GetParent(Find(collection, "/b")));
            }
            else if (strcmp(c.m_Path, "/cycle.collectionc") == 0)
            {
                EXPECT_EQ(Find(collection, "/a"), GetParent(Find(collection, "/b")));
                EXPECT_EQ(0u, GetParent(Find(collection, "/a")));
            }
            else if (strcmp(c.m_Path, "/noslash.collectionc") == 0)
            {
                EXPECT_NE(0u, Find(collection, "noslash"));
            }

            ReleaseCollection(resource);
            EXPECT_EQ(CountEvents("create acomp"), CountEvents("destroy acomp"));
            EXPECT_EQ(0u, CollectionCount());
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
        }
    }

    // ------------------------------------------------------------------ reloads

    class CollectionReloadTest : public ResourceTest, public ::testing::WithParamInterface<bool>
    {
    protected:
        qeResource::Result Reload(const char* fixture)
        {
            std::string bytes = ReadFixture(fixture);
            EXPECT_FALSE(bytes.empty());
            return qeResource::SetResource(m_Factory, PathHash("/main.collectionc"), bytes.data(), (uint32_t)bytes.size());
        }
    };

    TEST_P(CollectionReloadTest, ReloadReplacesTheCollectionBehindTheResource)
    {
        bool initialize = GetParam();
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/main.collectionc", &resource));
        HCollection old_collection = GetResourceCollection(resource);
        if (initialize)
        {
            ASSERT_TRUE(Init(old_collection));
        }
        HInstance old_a = Find(old_collection, "/a");

        ASSERT_EQ(qeResource::RESULT_OK, Reload("reload_v2.collectionc"));
        HCollection collection = GetResourceCollection(resource);
        EXPECT_NE(old_collection, collection);
        EXPECT_TRUE(GetCollectionByHandle(old_collection) == 0);
        EXPECT_FALSE(IsInstanceAlive(old_a));
        EXPECT_EQ(collection, FindCollectionByNameHash(m_Register, qeHashString64("main")));
        EXPECT_EQ(1u, CollectionCount());
        EXPECT_NE(0u, Find(collection, "/e"));
        EXPECT_EQ(0u, Find(collection, "/b"));
        ExpectNear(qeVMath::Vector3(20.0f, 0.0f, 0.0f), GetInstanceWorldPosition(Find(collection, "/a")));
        EXPECT_EQ(initialize, IsCollectionInitialized(GetCollectionByHandle(collection)));
        // The old collection's prototypes and property resource were let go.
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/script.goc")));
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/x.zcomp")));

        ReleaseCollection(resource);
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // A reload whose new version cannot be built keeps the old collection
    // running: registered under its name, reachable through the resource
    // (with a handle that resolves), its instances' handles still live.
    TEST_P(CollectionReloadTest, FailedReloadKeepsTheOldCollectionRunning)
    {
        bool initialize = GetParam();
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/main.collectionc", &resource));
        HCollection old_collection = GetResourceCollection(resource);
        if (initialize)
        {
            ASSERT_TRUE(Init(old_collection));
        }
        HInstance b = Find(old_collection, "/b");
        uint32_t inits = CountEvents("init");

        ClearLog();
        EXPECT_EQ(qeResource::RESULT_FORMAT_ERROR, Reload("reload_bad.collectionc"));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Could not instantiate game object from prototype /nope.goc.")) << AllLines();

        HCollection collection = GetResourceCollection(resource);
        ASSERT_TRUE(GetCollectionByHandle(collection) != 0);
        EXPECT_EQ(collection, FindCollectionByNameHash(m_Register, qeHashString64("main")));
        EXPECT_EQ(1u, CollectionCount());
        EXPECT_NE(0u, GetCollectionSocket(collection));
        EXPECT_EQ(GetCollectionByHandle(collection)->m_ResourceHolder, (HCollection*)resource);
        EXPECT_TRUE(IsInstanceAlive(b));
        EXPECT_EQ(collection, GetInstanceCollection(b));
        EXPECT_EQ(b, Find(collection, "/b"));
        ExpectNear(qeVMath::Vector3(12.0f, 0.0f, 0.0f), GetInstanceWorldPosition(b));
        EXPECT_EQ(initialize, IsCollectionInitialized(GetCollectionByHandle(collection)));
        // Finalized for the reload, initialized again after it failed.
        if (initialize)
        {
            EXPECT_GT(CountEvents("init"), inits);
        }
        EXPECT_EQ(1u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/x.zcomp")));

        // It still works as a collection: a second reload replaces it.
        ASSERT_EQ(qeResource::RESULT_OK, Reload("reload_v2.collectionc"));
        EXPECT_FALSE(IsInstanceAlive(b));
        EXPECT_NE(0u, Find(GetResourceCollection(resource), "/e"));

        ReleaseCollection(resource);
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // Component types find their records by the instance handle they were
    // made with (a camera matches it, a tile map gets its factory through
    // it): these record every handle a create is given and check that the
    // destroy gets one of them.
    static std::vector<HInstance>& CreatedHandles()
    {
        static std::vector<HInstance> handles;
        return handles;
    }

    static Result HandleRecordingCreate(const CreateComponentParams* params)
    {
        CreatedHandles().push_back(params->m_Instance);
        return TestCreate(params);
    }

    static Result HandleCheckingDestroy(const DestroyComponentParams* params)
    {
        std::vector<HInstance>& handles = CreatedHandles();
        EXPECT_NE(handles.end(), std::find(handles.begin(), handles.end(), params->m_Instance))
            << "destroyed with the handle " << params->m_Instance;
        EXPECT_NE(0u, GetInstanceId(params->m_Instance));
        EXPECT_NE(nullptr, GetInstanceFactory(params->m_Instance));
        return TestDestroy(params);
    }

    // The old collection of a reload is deleted after the new one was made
    // under its name; its components are still destroyed with their own
    // instances' handles, which resolve until then.
    TEST_P(CollectionReloadTest, OldComponentsAreDestroyedWithTheirInstanceHandles)
    {
        CreatedHandles().clear();
        for (uint32_t i = 0; i < 3; ++i)
        {
            GetComponentTypeAt(m_Register, i)->m_CreateFunction = HandleRecordingCreate;
            GetComponentTypeAt(m_Register, i)->m_DestroyFunction = HandleCheckingDestroy;
        }
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/main.collectionc", &resource));
        if (GetParam())
        {
            ASSERT_TRUE(Init(GetResourceCollection(resource)));
        }
        uint32_t created = CountEvents("create");
        ASSERT_GT(created, 0u);
        Events().clear();
        ASSERT_EQ(qeResource::RESULT_OK, Reload("reload_v2.collectionc"));
        EXPECT_EQ(created, CountEvents("destroy"));
        ReleaseCollection(resource);
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    INSTANTIATE_TEST_SUITE_P(Initialized, CollectionReloadTest, ::testing::Bool());

    static Result FailingInit(const InitComponentParams*)
    {
        Events().push_back("init failed");
        return RESULT_UNKNOWN_ERROR;
    }

    // A new version that loads but does not initialize is taken down again
    // and the old collection goes on, initialized again.
    TEST_F(ResourceTest, ReloadThatFailsToInitializeKeepsTheOldCollection)
    {
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/main.collectionc", &resource));
        HCollection old_collection = GetResourceCollection(resource);
        ASSERT_TRUE(Init(old_collection));
        HInstance b = Find(old_collection, "/b");

        GetComponentTypeAt(m_Register, 1)->m_InitFunction = FailingInit;   // bcomp: only /b and /e have one
        std::string bytes = ReadFixture("reload_v2.collectionc");
        ClearLog();
        EXPECT_EQ(qeResource::RESULT_UNKNOWN_ERROR,
                  qeResource::SetResource(m_Factory, PathHash("/main.collectionc"), bytes.data(), (uint32_t)bytes.size()));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "Failed to initialize collection: main")) << AllLines();
        GetComponentTypeAt(m_Register, 1)->m_InitFunction = TestInit;

        HCollection collection = GetResourceCollection(resource);
        ASSERT_TRUE(GetCollectionByHandle(collection) != 0);
        EXPECT_EQ(collection, FindCollectionByNameHash(m_Register, qeHashString64("main")));
        EXPECT_EQ(1u, CollectionCount());
        EXPECT_TRUE(IsInstanceAlive(b));
        EXPECT_EQ(0u, Find(collection, "/e"));

        ReleaseCollection(resource);
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }

    // What an armed final callback spawns, once: an object of `m_Prototype`
    // named `m_Id` into `m_Collection`, the collection being finalized.
    struct FinalSpawn
    {
        HCollection m_Collection = 0;
        Prototype*  m_Prototype = 0;
        const char* m_Id = "/spawned";
        HInstance   m_Spawned = 0;
    };

    static FinalSpawn g_FinalSpawn;

    static Result SpawningFinal(const FinalComponentParams* params)
    {
        if (g_FinalSpawn.m_Collection)
        {
            HCollection collection = g_FinalSpawn.m_Collection;
            g_FinalSpawn.m_Collection = 0;
            EXPECT_EQ(RESULT_OK, qeGameObject::Spawn(collection, g_FinalSpawn.m_Prototype, "/empty.goc", qeHashString64(g_FinalSpawn.m_Id),
                                                     0, qeVMath::Vector3(0.0f), qeVMath::Quat(0.0f, 0.0f, 0.0f, 1.0f),
                                                     qeVMath::Vector3(1.0f), &g_FinalSpawn.m_Spawned));
        }
        return TestFinal(params);
    }

    // An object that a final callback spawns into the collection being
    // finalized is initialized at the spawn and finalized with the others:
    // when the collection comes back (the init of the one that replaced it
    // failed), it is initialized again after that final, never twice.
    TEST_F(ResourceTest, AnObjectSpawnedByTheFinalOfAReturningCollectionIsFinalizedBeforeItsNextInit)
    {
        void* resource = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/main.collectionc", &resource));
        HCollection old_collection = GetResourceCollection(resource);
        ASSERT_TRUE(Init(old_collection));
        void* prototype = 0;
        ASSERT_EQ(qeResource::RESULT_OK, Get("/empty.goc", &prototype));

        g_FinalSpawn = FinalSpawn();
        g_FinalSpawn.m_Collection = old_collection;
        g_FinalSpawn.m_Prototype = (Prototype*)prototype;
        GetComponentTypeAt(m_Register, 0)->m_FinalFunction = SpawningFinal;   // acomp: /b has one
        GetComponentTypeAt(m_Register, 1)->m_InitFunction = FailingInit;      // bcomp: only /b and /e have one
        std::string bytes = ReadFixture("reload_v2.collectionc");
        ClearLog();
        EXPECT_EQ(qeResource::RESULT_UNKNOWN_ERROR,
                  qeResource::SetResource(m_Factory, PathHash("/main.collectionc"), bytes.data(), (uint32_t)bytes.size()));
        GetComponentTypeAt(m_Register, 0)->m_FinalFunction = TestFinal;
        GetComponentTypeAt(m_Register, 1)->m_InitFunction = TestInit;

        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "Failed to initialize collection: main")) << AllLines();
        EXPECT_FALSE(Logged(qeLog::SEVERITY_WARNING, "is initialized twice")) << AllLines();
        ASSERT_EQ(old_collection, GetResourceCollection(resource));
        HInstance spawned = g_FinalSpawn.m_Spawned;
        ASSERT_NE(0u, spawned);
        ASSERT_EQ(spawned, Find(old_collection, "/spawned"));
        EXPECT_TRUE(GetInstanceFromHandle(spawned, 0)->m_Initialized);

        // A plain final leaves nothing of the collection initialized either.
        g_FinalSpawn.m_Collection = old_collection;
        g_FinalSpawn.m_Id = "/spawned2";
        GetComponentTypeAt(m_Register, 0)->m_FinalFunction = SpawningFinal;
        ASSERT_TRUE(Final(old_collection));
        GetComponentTypeAt(m_Register, 0)->m_FinalFunction = TestFinal;
        EXPECT_NE(0u, Find(old_collection, "/spawned2"));
        Collection* collection = GetCollectionByHandle(old_collection);
        for (uint32_t i = 0; i < GetInstanceIndexEnd(collection); ++i)
        {
            Instance* instance = collection->m_Instances[i];
            EXPECT_TRUE(!instance || !instance->m_Initialized) << qeHashReverseSafe64(instance->m_Identifier);
        }

        qeResource::Release(m_Factory, prototype);
        ReleaseCollection(resource);
        EXPECT_EQ(0u, CollectionCount());
        EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
    }
}
