// Spawning one instance from a prototype and every instance of a collection
// description: identifiers and prefixes, the id map, the root transform,
// property merging, and that every failure leaves the collection as it was.
#include "test_res_helpers.h"

#include <math.h>

#include <gameobject_ydf.h>

#include <qesdk/gameobject/gameobject_spawn.h>
#include <qesdk/ydf/ydf.h>

namespace qeGameObjectTest
{
    // Makes SpawnTestScriptInit fail while it is true. Being static it outlives a test, so SetUp
    // resets it.
    static bool g_FailScriptInit = false;

    // Records the event before the result is chosen, so a failing init shows up in the event list
    // too.
    static Result SpawnTestScriptInit(const InitComponentParams* params)
    {
        Events().push_back(std::string("init scriptc ") + qeHashReverseSafe64(GetInstanceId(params->m_Instance)));
        return g_FailScriptInit ? RESULT_UNKNOWN_ERROR : RESULT_OK;
    }

    // Compares with a small tolerance, since rotated positions pass through sqrtf and float
    // products and need not be exact.
    static void ExpectVector(const qeVMath::Vector3& expected, const qeVMath::Vector3& actual)
    {
        EXPECT_NEAR(expected.x, actual.x, 1e-5f);
        EXPECT_NEAR(expected.y, actual.y, 1e-5f);
        EXPECT_NEAR(expected.z, actual.z, 1e-5f);
    }

    // The resource fixture plus a "scriptc" type (user data, takes
    // properties) and a collection to spawn into.
    class SpawnTest : public ResourceTest
    {
    protected:
        HCollection m_Collection = 0;
        void*       m_Prototype = 0;
        // Owns the descriptions handed out by Desc until TearDown frees them.
        std::vector<qeGameObjectYDF::CollectionDesc*> m_Descs;

        void SetUp() override
        {
            ResourceTest::SetUp();
            g_FailScriptInit = false;
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "scriptc", 0, 0, TextCreate, 0, TextDestroy, TextRecreate));
            AddComponentType(&Type("scriptc"), "scriptc", true, true);
            // The type just added is the last in the register, at index count - 1. Adding another
            // type between these two lines would attach the init function to the wrong one.
            GetComponentTypeAt(m_Register, GetComponentTypeCount(m_Register) - 1)->SetInitFunction(SpawnTestScriptInit);
            m_Collection = NewCollection("spawn", m_Factory, m_Register, 16, 0, 0);
            ASSERT_NE(0u, m_Collection);
            // This is the fixture's own reference to the prototype, and the reason why
            // PrototypeRefs is 1 when no instance exists.
            ASSERT_EQ(qeResource::RESULT_OK, Get("/spawn_script.goc", &m_Prototype));
        }

        void TearDown() override
        {
            for (qeGameObjectYDF::CollectionDesc* desc : m_Descs)
                qeYDF::FreeMessage(desc);
            // The register goes while the prototype is still held, and the prototype is released
            // before the base class tears down. Clearing m_Register keeps ResourceTest::TearDown
            // from seeing a deleted one.
            if (m_Register)
                DeleteRegister(m_Register);
            m_Register = 0;
            if (m_Prototype)
                qeResource::Release(m_Factory, m_Prototype);
            ResourceTest::TearDown();
        }

        // Loads a collection description from a fixture file. The pointer belongs to m_Descs, so
        // callers must not free it and may use it until TearDown.
        const qeGameObjectYDF::CollectionDesc* Desc(const char* name)
        {
            std::string bytes = ReadFixture(name);
            qeGameObjectYDF::CollectionDesc* desc = 0;
            EXPECT_EQ(qeResource::RESULT_OK, LoadCollectionDesc(bytes.data(), (uint32_t)bytes.size(), &desc));
            m_Descs.push_back(desc);
            return desc;
        }

        // Used to detect leaked references: the tests expect 1 from SetUp plus one for each living
        // instance spawned from this prototype.
        uint32_t PrototypeRefs()
        {
            return qeResource::GetRefCountByHash(m_Factory, qeHashString64("/spawn_script.goc"));
        }

        // Spawns with no rotation and scale 1. A collection of 0 selects m_Collection, so tests
        // pass a handle when they need a small or deleted collection.
        Result SpawnOne(uint64_t id, const PropertyContainer* properties, HInstance* out,
                        const qeVMath::Vector3& position = qeVMath::Vector3(), HCollection collection = 0)
        {
            return Spawn(collection ? collection : m_Collection, (Prototype*)m_Prototype, "/spawn_script.goc", id, properties, position,
                         qeVMath::Quat(), qeVMath::Vector3(1.0f), out);
        }

        // Spawns with an identity root transform. With a prefix of 0 the spawn code generates one,
        // such as "/collection0".
        Result SpawnDesc(const qeGameObjectYDF::CollectionDesc* desc, const char* prefix, InstanceIdMap* id_map,
                         InstancePropertyContainers* properties = 0)
        {
            return SpawnFromCollection(m_Collection, desc, prefix, properties, qeVMath::Vector3(), qeVMath::Quat(), qeVMath::Vector3(1.0f),
                                       id_map);
        }
    };

    // Builds a container with the single number "speed". The caller owns the result and must pass
    // it to DestroyPropertyContainer.
    static PropertyContainer* SpeedContainer(float speed)
    {
        PropertyContainerParameters params;
        memset(&params, 0, sizeof(params));
        // The count is announced up front and has to agree with the single PushNumber below.
        params.m_NumberCount = 1;
        PropertyContainerBuilder* builder = CreatePropertyContainerBuilder(params);
        PushNumber(builder, qeHashString64("speed"), speed);
        return CreatePropertyContainer(builder);
    }

    TEST_F(SpawnTest, SpawnMakesNamedInitializedInstanceWithScriptProperties)
    {
        PropertyContainer* properties = SpeedContainer(9.0f);
        HInstance instance = 0;
        ASSERT_EQ(RESULT_OK, SpawnOne(qeHashString64("/x"), properties, &instance, qeVMath::Vector3(3.0f, 4.0f, 0.0f)));
        ASSERT_NE(0u, instance);
        EXPECT_EQ(instance, FindInstanceById(m_Collection, qeHashString64("/x")));
        ExpectVector(qeVMath::Vector3(3.0f, 4.0f, 0.0f), GetInstanceWorldPosition(instance));
        // Spawned instances live at the root path.
        EXPECT_EQ(qeHashString64("/y"), GetAbsoluteIdentifier(instance, "y"));
        // Only the script component receives the spawn properties.
        EXPECT_EQ(1u, CountEvents("props /x speed=9"));
        // Together with the line above, a total of one means that no other component was given
        // properties.
        EXPECT_EQ(1u, CountEvents("props"));
        EXPECT_EQ(1u, CountEvents("init scriptc /x"));
        EXPECT_EQ(1u, GetInstancesToAddCount(m_Collection));
        // One reference from the fixture and one for the spawned instance.
        EXPECT_EQ(2u, PrototypeRefs());

        // The same identifier again: refused, the first instance untouched.
        HInstance second = 1;
        // second starts out as 1, so finding 0 afterwards proves that the failing call cleared it.
        EXPECT_EQ(RESULT_IDENTIFIER_IN_USE, SpawnOne(qeHashString64("/x"), properties, &second));
        EXPECT_EQ(0u, second);
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "The identifier '/x' is already in use."));
        EXPECT_TRUE(IsInstanceAlive(instance));
        EXPECT_EQ(1u, GetInstanceCount(m_Collection));
        EXPECT_EQ(2u, PrototypeRefs());
        // The container served both spawns and is still the caller's to destroy, after the
        // successful one as well as the refused one.
        DestroyPropertyContainer((uintptr_t)properties);

        // Joins the update at the next update.
        UpdateContext context;
        EXPECT_TRUE(Update(m_Collection, &context));
        EXPECT_EQ(0u, GetInstancesToAddCount(m_Collection));
        // Deleting the collection deletes the instance, and with it the instance's reference to
        // the prototype: the count falls from 2 to 1.
        DeleteCollection(m_Collection);
        EXPECT_EQ(1u, PrototypeRefs());
    }

    TEST_F(SpawnTest, SpawnFailuresLeaveNothingBehind)
    {
        HInstance instance = 0;
        // The last argument is the output pointer. Passing null is refused with an error code, and
        // the count below confirms that no instance was made.
        EXPECT_EQ(RESULT_INVALID_OPERATION, SpawnOne(1, 0, 0));
        HCollection gone = NewCollection("gone", m_Factory, m_Register, 4, 0, 0);
        DeleteCollection(gone);
        // The handle of a deleted collection is recognised as such and gives an error of its own,
        // distinct from the null output above.
        EXPECT_EQ(RESULT_INVALID_INSTANCE, SpawnOne(1, 0, &instance, qeVMath::Vector3(), gone));
        EXPECT_EQ(0u, GetInstanceCount(m_Collection));

        EXPECT_EQ(0u, SpawnReturningHandle(m_Collection, 0, "/none.goc", 1, 0, qeVMath::Vector3(), qeVMath::Quat(), qeVMath::Vector3(1.0f)));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "No prototype to spawn from."));

        // Init fails: the instance is deleted at once, its reference dropped.
        g_FailScriptInit = true;
        EXPECT_EQ(RESULT_INITIALIZATION_FAILED, SpawnOne(qeHashString64("/bad"), 0, &instance));
        EXPECT_EQ(0u, instance);
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Could not initialize when spawning /spawn_script.goc."));
        // Exactly one destroy event: the component that was created before its init failed is
        // cleaned up once.
        EXPECT_EQ(1u, CountEvents("destroy scriptc"));
        EXPECT_EQ(0u, FindInstanceById(m_Collection, qeHashString64("/bad")));
        // The variant returning a handle has no result code, so the caller sees 0 and the reason
        // is left to the log.
        EXPECT_EQ(0u, SpawnReturningHandle(m_Collection, (Prototype*)m_Prototype, "/spawn_script.goc", 2, 0, qeVMath::Vector3(),
                                          qeVMath::Quat(), qeVMath::Vector3(1.0f)));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Could not spawn an instance of prototype /spawn_script.goc."));
        // Must be switched off here, because the next part needs a spawn that succeeds.
        g_FailScriptInit = false;
        EXPECT_EQ(0u, GetInstanceCount(m_Collection));
        EXPECT_EQ(0u, GetInstancesToAddCount(m_Collection));
        EXPECT_EQ(1u, PrototypeRefs());

        // Past collection.max_instances: out of resources, nothing made.
        HCollection small = NewCollection("small", m_Factory, m_Register, 1, 0, 0);
        // Fills the single slot of the collection, so that the next spawn runs into the limit.
        ASSERT_EQ(RESULT_OK, SpawnOne(1, 0, &instance, qeVMath::Vector3(), small));
        EXPECT_EQ(RESULT_OUT_OF_RESOURCES, SpawnOne(2, 0, &instance, qeVMath::Vector3(), small));
        // instance held a valid handle from the spawn before, so 0 shows that it was reset on
        // failure.
        EXPECT_EQ(0u, instance);
        EXPECT_EQ(1u, GetInstanceCount(small));
        // The fixture's reference and that of the one instance in small. The refused spawn kept
        // none.
        EXPECT_EQ(2u, PrototypeRefs());

        // A collection being deleted takes no new instances.
        MarkCollectionForDeletion(small);
        EXPECT_EQ(RESULT_INVALID_OPERATION, SpawnOne(3, 0, &instance, qeVMath::Vector3(), small));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "Spawning is not allowed in the given collection because it is being deleted."));
        // Carries out the deletion marked above, which takes the remaining instance and its
        // prototype reference along.
        PostUpdateRegister(m_Register);
        EXPECT_EQ(1u, PrototypeRefs());
    }

    TEST_F(SpawnTest, CollectionSpawnsGetGeneratedPrefixesAndOwnParents)
    {
        const qeGameObjectYDF::CollectionDesc* desc = Desc("spawn_pair.collectionc");
        InstanceIdMap first;
        InstanceIdMap second;
        // Spawning the same description twice without a prefix must not collide, as each call gets
        // a new number.
        ASSERT_EQ(RESULT_OK, SpawnDesc(desc, 0, &first));
        ASSERT_EQ(RESULT_OK, SpawnDesc(desc, 0, &second));
        // Two copies of the three instances a, b and c.
        EXPECT_EQ(6u, GetInstanceCount(m_Collection));
        for (const char* prefix : {"/collection0", "/collection1"})
        {
            std::string p = prefix;
            HInstance a = Find(m_Collection, (p + "/a").c_str());
            HInstance b = Find(m_Collection, (p + "/b").c_str());
            ASSERT_TRUE(a && b && Find(m_Collection, (p + "/c").c_str())) << p;
            // b must hang under the a of its own copy and not under the one with the same name in
            // the other copy.
            EXPECT_EQ(a, GetParent(b));
            // Relative ids complete the spawned path.
            EXPECT_EQ(qeHashString64((p + "/z").c_str()), GetAbsoluteIdentifier(a, "z"));
        }
        EXPECT_EQ(3u, second.Size());
        ASSERT_TRUE(second.Get(qeHashString64("/a")));
        // The map leads from the id written in the description to the id after spawning: "/a"
        // becomes "/collection1/a" in the second copy.
        EXPECT_EQ(qeHashString64("/collection1/a"), *second.Get(qeHashString64("/a")));
        EXPECT_EQ(qeHashString64("/collection0/b"), *first.Get(qeHashString64("/b")));

        char buffer[32];
        // The numbers 0 and 1 are taken, so 2 is next. The return value is the length without the
        // terminator: one slash, ten letters and one digit make 12.
        EXPECT_EQ(12u, GenerateCollectionInstanceId(m_Collection, buffer, sizeof(buffer)));
        EXPECT_STREQ("/collection2", buffer);
        EXPECT_EQ(6u, GetInstancesToAddCount(m_Collection));
    }

    TEST_F(SpawnTest, CollectionRootTransformScaleAndMergedProperties)
    {
        const qeGameObjectYDF::CollectionDesc* desc = Desc("spawn_pair.collectionc");
        InstanceIdMap id_map;
        InstancePropertyContainers properties;
        properties.SetCapacity(1, 2);
        PropertyContainer* speed = SpeedContainer(9.0f);
        // Keyed by the id in the description, "/b", and not by the spawned id "/level/b".
        properties.Put(qeHashString64("/b"), speed);

        // The sine and cosine of 45 degrees, half the turn: the quaternion (0, 0, half, half)
        // rotates by 90 degrees about z.
        const float half = sqrtf(0.5f);
        ASSERT_EQ(RESULT_OK, SpawnFromCollection(m_Collection, desc, "/level", &properties, qeVMath::Vector3(10.0f, 0.0f, 0.0f),
                                                 qeVMath::Quat(0.0f, 0.0f, half, half), qeVMath::Vector3(2.0f), &id_map));
        // The caller still owns the container after a collection spawn, and destroys it itself.
        DestroyPropertyContainer((uintptr_t)speed);

        HInstance a = Find(m_Collection, "/level/a");
        HInstance b = Find(m_Collection, "/level/b");
        HInstance c = Find(m_Collection, "/level/c");
        ASSERT_TRUE(a && b && c);
        // The root at (10, 0, 0), 90 degrees about z, scale 2: (1, 0, 0) ends
        // at (10, 2, 0) with its scale doubled; the child keeps its local
        // transform.
        ExpectVector(qeVMath::Vector3(10.0f, 2.0f, 0.0f), GetInstancePosition(a));
        // a has no parent, so its world position equals its local one.
        ExpectVector(qeVMath::Vector3(10.0f, 2.0f, 0.0f), GetInstanceWorldPosition(a));
        ExpectVector(qeVMath::Vector3(2.0f, 2.0f, 2.0f), GetInstanceScale(a));
        // The root transform is applied to the top instances only. b receives it through its
        // parent a, and adding it here as well would count it twice.
        ExpectVector(qeVMath::Vector3(0.0f, 1.0f, 0.0f), GetInstancePosition(b));
        ExpectVector(qeVMath::Vector3(0.0f, 1.0f, 0.0f), GetInstanceScale(b));
        // scale3 all zero takes the uniform scale (2), then doubled.
        ExpectVector(qeVMath::Vector3(4.0f, 4.0f, 4.0f), GetInstanceScale(c));

        // /a's script gets the description's speed; /b's the spawn speed;
        // the other components that take properties get only the description's.
        EXPECT_EQ(1u, CountEvents("props /level/a speed=5"));
        EXPECT_EQ(1u, CountEvents("props /level/b speed=9"));
        // Two events for b: the script with speed=9 and one other component with none, which shows
        // that the spawn speed did not reach the latter.
        EXPECT_EQ(2u, CountEvents("props /level/b"));
        EXPECT_EQ(1u, CountEvents("props /level/b none"));
        EXPECT_EQ(2u, CountEvents("init scriptc"));
    }

    TEST_F(SpawnTest, CollectionWithMissingPrototypeSpawnsTheRest)
    {
        InstanceIdMap id_map;
        ASSERT_EQ(RESULT_OK, SpawnDesc(Desc("spawn_missing.collectionc"), "/m", &id_map));
        HInstance a = Find(m_Collection, "/m/a");
        HInstance b = Find(m_Collection, "/m/b");
        ASSERT_TRUE(a && b);
        // The parent link between the remaining instances is still made although other entries
        // were skipped.
        EXPECT_EQ(a, GetParent(b));
        EXPECT_EQ(2u, GetInstanceCount(m_Collection));
        // Skipped entries (missing file, wrong resource type) have no entry.
        EXPECT_EQ(2u, id_map.Size());
        // A skipped entry has to be absent from the map, so that a caller cannot take its id for a
        // spawned instance.
        EXPECT_EQ(0, (int)(id_map.Get(qeHashString64("/gone")) != 0));
        EXPECT_EQ(0, (int)(id_map.Get(qeHashString64("/wrong")) != 0));
        EXPECT_FALSE(Logged(qeLog::SEVERITY_ERROR, "Child not found"));
    }

    TEST_F(SpawnTest, CollectionFailuresUndoEverything)
    {
        // One way of failing: the description, prefix and capacity to use, whether init fails, and
        // the result and log text expected.
        struct Case
        {
            const char* m_Fixture;
            const char* m_Prefix;
            uint32_t    m_Capacity;
            bool        m_FailInit;
            Result      m_Result;
            const char* m_Log;
        };
        // The rows fail at different stages, from the prefix check to the init of the first
        // instance. With a capacity of 2, spawn_pair has room for two of its three instances, so
        // the two already made must be removed again.
        const Case cases[] = {
            {"spawn_pair.collectionc", "level", 16, false, RESULT_INVALID_IDENTIFIER,
             "The id_prefix must start with the path specifier '/', in this case: \"/level\""},
            {"spawn_badchild.collectionc", 0, 16, false, RESULT_CHILD_NOT_FOUND, "Child not found: nobody"},
            {"spawn_badprops.collectionc", 0, 16, false, RESULT_PROPERTIES_FAILED,
             "Could not load properties for component 'script' when spawning '/b' in collection 'badprops'."},
            {"spawn_pair.collectionc", 0, 2, false, RESULT_OUT_OF_RESOURCES, "collection.max_instances"},
            {"spawn_pair.collectionc", 0, 16, true, RESULT_INITIALIZATION_FAILED, "Could not initialize instance '/collection0/a'"},
            {"noslash.collectionc", 0, 16, false, RESULT_INVALID_IDENTIFIER, "missing path specifier"},
        };
        for (const Case& test : cases)
        {
            SCOPED_TRACE(test.m_Fixture);
            // Log and events are emptied for each row, otherwise a message or event from an
            // earlier row could satisfy the checks of this one.
            ClearLog();
            Events().clear();
            g_FailScriptInit = test.m_FailInit;
            // A new collection for each row also restarts the generated prefixes, which is why the
            // init failure can expect '/collection0/a'.
            HCollection collection = NewCollection("undo", m_Factory, m_Register, test.m_Capacity, 0, 0);
            ASSERT_NE(0u, collection);
            InstanceIdMap id_map;
            EXPECT_EQ(test.m_Result, SpawnFromCollection(collection, Desc(test.m_Fixture), test.m_Prefix, 0, qeVMath::Vector3(),
                                                         qeVMath::Quat(), qeVMath::Vector3(1.0f), &id_map));
            EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, test.m_Log)) << AllLines();
            EXPECT_EQ(0u, GetInstanceCount(collection));
            EXPECT_EQ(0u, GetInstancesToAddCount(collection));
            // The map must be empty as well, even when some instances had been made before the
            // failure.
            EXPECT_EQ(0u, id_map.Size());
            // Compares the totals and not fixed numbers, so it also holds for rows that fail
            // before any component is created.
            EXPECT_EQ(CountEvents("create"), CountEvents("destroy"));
            DeleteCollection(collection);
            g_FailScriptInit = false;
        }
        // Only the fixture's own reference to the prototype is left.
        EXPECT_EQ(1u, PrototypeRefs());
        // The test holds no reference to this prototype itself, so 0 means that every one taken
        // while spawning was given back.
        EXPECT_EQ(0u, qeResource::GetRefCountByHash(m_Factory, qeHashString64("/plain.goc")));
    }
}
