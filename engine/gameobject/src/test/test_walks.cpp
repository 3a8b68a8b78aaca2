// Records that leave their slot while a walk of their collection runs: a
// callback of the walk rebuilds or deletes an object the walk has not
// reached yet. The walk skips that object, nothing it holds is freed before
// it ends, and a new instance made meanwhile is not mistaken for it.
#include "test_gameobject.h"

#include <functional>

#include <qesdk/gameobject/gameobject_spawn.h>
#include <qesdk/gameobject/gameobject_update.h>

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;

    // The "tcomp" type's init and on_reload also run the test's hooks, each
    // once.
    std::function<void(HInstance)>& InitHook()
    {
        static std::function<void(HInstance)> hook;
        return hook;
    }

    std::function<void(HInstance)>& ReloadHook()
    {
        static std::function<void(HInstance)> hook;
        return hook;
    }

    void RunOnce(std::function<void(HInstance)>& hook, HInstance instance)
    {
        if (!hook)
            return;
        std::function<void(HInstance)> taken = hook;
        hook = nullptr;
        taken(instance);
    }

    // The next hooked init fails (after its hook ran).
    bool& FailInit()
    {
        static bool fail = false;
        return fail;
    }

    Result HookedInit(const InitComponentParams* params)
    {
        TestInit(params);
        RunOnce(InitHook(), params->m_Instance);
        if (FailInit())
        {
            FailInit() = false;
            return RESULT_UNKNOWN_ERROR;
        }
        return RESULT_OK;
    }

    void HookedOnReload(const ComponentOnReloadParams* params)
    {
        TestOnReload(params);
        RunOnce(ReloadHook(), params->m_Instance);
    }

    // Two objects made from prototypes that name the same component
    // resource (/a.tcomp): reloading it walks /first, then /second.
    class Walks : public FactoryTest
    {
    protected:
        TestType&   m_T = Type("tcomp");
        TestType&   m_U = Type("ucomp");
        HCollection m_Collection = 0;
        HInstance   m_First = 0;
        HInstance   m_Second = 0;

        void SetUp() override
        {
            FactoryTest::SetUp();
            ComponentType t = MakeType(&m_T, "tcomp", 0);
            t.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, "tcomp");
            t.SetInitFunction(HookedInit);
            t.SetOnReloadFunction(HookedOnReload);
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &t));
            AddFactoryType(&m_U, "ucomp");
            Write("/a.tcomp", "a");
            Write("/b.ucomp", "b");
            Write("/first.goc", "t /a.tcomp\n");
            Write("/second.goc", "t /a.tcomp\n");
            m_Collection = MakeFactoryCollection("main");
            ASSERT_NE(0u, m_Collection);
            m_First = Make("/first.goc", "/first");
            m_Second = Make("/second.goc", "/second");
            Events().clear();
        }

        void TearDown() override
        {
            InitHook() = nullptr;
            ReloadHook() = nullptr;
            FailInit() = false;
            FactoryTest::TearDown();
        }

        HInstance Make(const char* prototype, const char* id)
        {
            HInstance instance = CreateInstance(m_Collection, prototype);
            EXPECT_NE(0u, instance);
            EXPECT_EQ(RESULT_OK, SetIdentifier(m_Collection, instance, id));
            GetInstanceFromHandle(instance, 0)->m_Initialized = 1;
            return instance;
        }

        Collection* Record() { return GetCollectionByHandle(m_Collection); }

        void ReloadA()
        {
            Write("/a.tcomp", "a2");
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/a.tcomp", 0));
        }
    };

    // A finalized collection (one on its way out that the drawn frame still
    // shows, or one that may come back) still tells its objects' components
    // of a reload: the resource took its new content in place, and what
    // they draw or simulate must follow it. (Scripts run no callback after
    // their final: ScriptTest.AFinalizedInstanceGetsNoUpdateUntilItsNextInit.)
    TEST_F(Walks, AFinalizedObjectsComponentsFollowAReload)
    {
        ASSERT_TRUE(Final(m_Collection));
        EXPECT_EQ((std::vector<std::string>{"final tcomp 17", "final tcomp 17"}), Events());
        for (bool initialized : {false, true})
        {
            Events().clear();
            ReloadA();
            EXPECT_EQ((std::vector<std::string>{"on_reload tcomp 17", "on_reload tcomp 17"}), Events())
                << (initialized ? "initialized again" : "finalized");
            if (!initialized)
                ASSERT_TRUE(Init(m_Collection));
        }
    }

    // /first's on_reload replaces /second's prototype: /second is rebuilt
    // there (its old final before its new init, as ever), and the walk
    // skips the record it took of /second. Inside an update walk, that
    // record stays readable until the update walk ends too.
    TEST_F(Walks, ACallbackRebuildsAnObjectTheWalkHasNotReached)
    {
        for (bool inside_update : {false, true})
        {
            SCOPED_TRACE(inside_update ? "inside an update walk" : "alone");
            Write("/second.goc", "t /a.tcomp\n");
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/second.goc", 0));
            Events().clear();
            Instance* old_record = GetInstanceFromHandle(m_Second, 0);
            const uint32_t slot = old_record->m_Index;
            ReloadHook() = [&](HInstance) {
                Write("/second.goc", "t /a.tcomp\nu /b.ucomp\n");
                ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/second.goc", 0));
            };
            if (inside_update)
            {
                CollectionWalk walk(Record());
                ReloadA();
                EXPECT_EQ(slot, old_record->m_Index);
                EXPECT_NE(old_record, Record()->m_Instances[slot]);
            }
            else
            {
                ReloadA();
            }
            EXPECT_EQ((std::vector<std::string>{"on_reload tcomp 17", "create tcomp 0", "create ucomp 1", "final tcomp 17",
                                                "destroy tcomp 17", "init tcomp 17", "init ucomp 33", "add tcomp 17", "add ucomp 33"}),
                      Events());
            EXPECT_TRUE(IsInstanceAlive(m_Second));
        }
    }

    // /first's on_reload deletes /second at once and makes a new object of
    // the same prototype, which takes /second's slot. The walk does not
    // take the new object for /second: it was made with the new content and
    // is not told of the reload. The deleted record is not handed to the
    // new object (as a kept record of its size would be otherwise).
    TEST_F(Walks, ACallbackDeletesAnObjectTheWalkHasNotReachedAndMakesAnother)
    {
        Instance* deleted = GetInstanceFromHandle(m_Second, 0);
        const uint32_t slot = deleted->m_Index;
        HInstance made = 0;
        ReloadHook() = [&](HInstance) {
            DeleteNow(m_Second);
            made = CreateInstance(m_Collection, "/second.goc");
        };
        ReloadA();
        ASSERT_NE(0u, made);
        EXPECT_NE(deleted, GetInstanceFromHandle(made, 0));
        EXPECT_EQ(slot, GetInstanceFromHandle(made, 0)->m_Index) << "the new object did not take the slot";
        EXPECT_EQ((std::vector<std::string>{"on_reload tcomp 17", "destroy tcomp 17", "create tcomp 0"}), Events());
        EXPECT_FALSE(IsInstanceAlive(m_Second));
    }

    // A spawned object's init replaces its own prototype: the object is
    // rebuilt while its init runs (the old record retired until the
    // post-update, where the new record's init runs). The spawn goes on with
    // the object as it now is: the new record joins the update once, and is
    // the one marked as spawned.
    TEST_F(Walks, ASpawnWhoseInitRebuildsTheObjectGoesOnWithTheNewRecord)
    {
        Write("/spawned.goc", "t /a.tcomp\n");
        void* prototype = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/spawned.goc", &prototype));
        InitHook() = [&](HInstance) {
            Write("/spawned.goc", "t /a.tcomp\nu /b.ucomp\n");
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/spawned.goc", 0));
        };
        HInstance spawned = 0;
        ASSERT_EQ(RESULT_OK, Spawn(m_Collection, (Prototype*)prototype, "/spawned.goc", qeHashString64("/spawned"), 0,
                                   qeVMath::Vector3(0.0f), qeVMath::Quat(0.0f, 0.0f, 0.0f, 1.0f), qeVMath::Vector3(1.0f), &spawned));
        qeResource::Release(m_Factory, prototype);
        EXPECT_TRUE(PostUpdate(m_Collection));
        UpdateContext context;
        context.m_DT = 1.0f / 60.0f;
        EXPECT_TRUE(Update(m_Collection, &context));
        std::vector<std::string> added;
        for (const std::string& event : Events())
        {
            if (event.rfind("add ", 0) == 0)
                added.push_back(event);
        }
        EXPECT_EQ((std::vector<std::string>{"add tcomp 17", "add ucomp 33"}), added);
        Instance* record = GetInstanceFromHandle(spawned, 0);
        ASSERT_TRUE(record != 0);
        EXPECT_EQ(2u, record->m_Prototype->m_ComponentCount);
        EXPECT_TRUE(record->m_Generated);
    }

    // A spawn whose init rebuilds the object while its script runs (the old
    // record waits for the post-update to run its final) and then fails:
    // the object is deleted at once, and the old record goes with it,
    // without a final, as the deleted record gets none. The post-update
    // finds nothing of it left, also once another object took its slot.
    TEST_F(Walks, ASpawnWhoseInitRebuildsTheObjectAndFailsTakesTheOldRecordAlong)
    {
        Write("/spawned.goc", "t /a.tcomp\n");
        void* prototype = 0;
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::Get(m_Factory, "/spawned.goc", &prototype));
        InitHook() = [&](HInstance instance) {
            HRunningScript running = EnterInstanceScript(instance);
            Write("/spawned.goc", "t /a.tcomp\nu /b.ucomp\n");
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/spawned.goc", 0));
            LeaveInstanceScript(running);
            FailInit() = true;
        };
        auto spawn = [&](const char* id, HInstance* out) {
            return Spawn(m_Collection, (Prototype*)prototype, "/spawned.goc", qeHashString64(id), 0, qeVMath::Vector3(0.0f),
                         qeVMath::Quat(0.0f, 0.0f, 0.0f, 1.0f), qeVMath::Vector3(1.0f), out);
        };
        HInstance failed = 0;
        EXPECT_EQ(RESULT_INITIALIZATION_FAILED, spawn("/failed", &failed));
        EXPECT_EQ(0u, Record()->m_RetiredInstances.Size());
        HInstance again = 0;
        ASSERT_EQ(RESULT_OK, spawn("/again", &again));
        Events().clear();
        EXPECT_TRUE(PostUpdate(m_Collection));
        for (const std::string& event : Events())
            EXPECT_TRUE(event.rfind("final ", 0) != 0 && event.rfind("destroy ", 0) != 0) << event;
        Instance* record = GetInstanceFromHandle(again, 0);
        ASSERT_TRUE(record != 0);
        EXPECT_EQ(2u, record->m_Prototype->m_ComponentCount);
        qeResource::Release(m_Factory, prototype);
    }
}
