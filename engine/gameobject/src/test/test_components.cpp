// Components of an instance: user-data words, callback order, unwinding of a
// failed creation, lookups, and rebuilding instances when their prototype is
// reloaded.
#include "test_gameobject.h"

#include <algorithm>

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;

    typedef GameObjectTest Components;
    // Two component types, "tcomp" and "ucomp", as factory resources, their
    // files /a.tcomp and /b.ucomp, and the hero's prototype /hero.goc.
    class ComponentsReload : public FactoryTest
    {
    protected:
        void SetUp() override
        {
            FactoryTest::SetUp();
            AddFactoryType(&m_T, "tcomp");
            AddFactoryType(&m_U, "ucomp");
            Write("/a.tcomp", "a");
            Write("/b.ucomp", "b");
            // A line holds the component's id and then its resource path: this one makes a
            // component "body" from /a.tcomp.
            Write("/hero.goc", "body /a.tcomp\n");
        }

        // Bound when the fixture is constructed, so SetUp can already register them. Tests make
        // creation fail through the same records.
        TestType& m_T = Type("tcomp");
        TestType& m_U = Type("ucomp");
    };

    static void* g_GetWorld = 0;
    static uintptr_t g_GetWord = 0;
    static int g_GetComponentRecord = 0;

    // Keeps the arguments for the test to inspect and returns a fixed address that cannot be
    // mistaken for the user-data word.
    static void* TestGetComponent(const GetComponentParams* params)
    {
        g_GetWorld = params->m_World;
        g_GetWord = params->m_UserData;
        return &g_GetComponentRecord;
    }

    TEST_F(Components, UserDataWordsInPrototypeOrderAndCallbackOrder)
    {
        TestType& a = Type("A");
        TestType& b = Type("B");
        TestType& c = Type("C");
        uint32_t ta = AddType(&a, "A");
        // The false makes B a type that stores no user data, placed between two that do.
        uint32_t tb = AddType(&b, "B", false);
        uint32_t tc = AddType(&c, "C");
        HCollection collection = MakeCollection("main");
        PrototypeBuilder prototype;
        prototype.Add(m_Register, ta).Add(m_Register, tb).Add(m_Register, tc);

        Events().clear();
        HInstance instance = Spawn(collection, prototype.Get());
        ASSERT_NE(0u, instance);
        Collection* record = GetCollectionByHandle(collection);
        Instance* inst = GetInstanceFromHandle(instance, 0);
        // Words are packed: B takes no slot, so the word of component 2 sits at index 1. Code that
        // walks the components must step to the next word only after a type that stores one.
        EXPECT_EQ(2u, inst->m_ComponentInstanceUserDataCount);
        EXPECT_EQ((uintptr_t)0x11, GetUserData(inst)[0]);   // component 0
        EXPECT_EQ((uintptr_t)0x31, GetUserData(inst)[1]);   // component 2

        // Each phase is run by hand and walks the components in prototype order, final and destroy
        // included. The log shows the words in decimal, 0x11 as 17 and 0x31 as 49, and "-" for B.
        EXPECT_TRUE(InitComponents(record, inst));
        EXPECT_TRUE(AddComponentsToUpdate(record, inst));
        EXPECT_TRUE(FinalComponents(record, inst));
        DestroyComponents(record, inst);
        EXPECT_EQ((std::vector<std::string>{
                      "create A 0", "create B 1 -", "create C 2",
                      "init A 17", "init B -", "init C 49",
                      "add A 17", "add B -", "add C 49",
                      "final A 17", "final B -", "final C 49",
                      "destroy A 17", "destroy B -", "destroy C 49"}),
                  Events());
        // The components are already destroyed and the prototype is a local of this test, so the
        // instance must not refer to either when the fixture cleans up.
        inst->m_Prototype = &g_EmptyPrototype;
    }

    TEST_F(Components, AFailedCreateDestroysTheEarlierComponentsInOrder)
    {
        TestType& a = Type("A");
        TestType& b = Type("B");
        uint32_t ta = AddType(&a, "A");
        uint32_t tb = AddType(&b, "B");
        HCollection collection = MakeCollection("main");
        PrototypeBuilder prototype;
        prototype.Add(m_Register, ta).Add(m_Register, tb).Add(m_Register, ta).Add(m_Register, tb);
        // The number is a component index, not a count of calls: A is created at index 0 and fails
        // at index 2.
        a.m_FailCreateAt = 2;
        a.m_FailResult = RESULT_OUT_OF_RESOURCES;

        Collection* record = GetCollectionByHandle(collection);
        // NewInstance makes the record without creating components, so CreateComponents can be
        // called alone and its result compared. Spawn would give back just a handle.
        Instance* instance = NewInstance(record, prototype.Get(), "four");
        ASSERT_NE(nullptr, instance);
        Events().clear();
        EXPECT_EQ(RESULT_OUT_OF_RESOURCES, CreateComponents(record, instance));
        // The failed component gets no destroy call of its own, and the fourth is not tried. The
        // two finished ones are destroyed first to last, not in reverse.
        EXPECT_EQ((std::vector<std::string>{"create A 0", "create B 1", "create A 2", "destroy A 17", "destroy B 33"}), Events());
        // The components are already unwound, so the release must find a prototype that lists
        // none.
        instance->m_Prototype = &g_EmptyPrototype;
        ReleaseInstance(record, instance);
        EXPECT_EQ(0u, GetInstanceCount(collection));
    }

    TEST_F(Components, ATypeWithoutCreateFunctionIsRefusedNotCalled)
    {
        TestType& a = Type("A");
        TestType& anim = Type("animc");
        uint32_t ta = AddType(&a, "A");
        ComponentType no_create = MakeType(&anim, "animc", 0x7777);
        no_create.SetCreateFunction(0);
        no_create.SetDestroyFunction(0);
        // Registration accepts a type without a create function; the refusal comes when an
        // instance needs a component of it.
        ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &no_create));
        HCollection collection = MakeCollection("main");
        PrototypeBuilder prototype;
        // Types are appended to the register, so animc has the index after A's.
        prototype.Add(m_Register, ta).Add(m_Register, ta + 1);

        Events().clear();
        // Component 0 is created before animc is reached, so the refusal has to destroy it again
        // before Spawn gives 0.
        EXPECT_EQ(0u, Spawn(collection, prototype.Get()));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "The component type 'animc' can not create components."));
        EXPECT_EQ((std::vector<std::string>{"create A 0", "destroy A 17"}), Events());
    }

    TEST_F(Components, TooManyComponents)
    {
        TestType& a = Type("A");
        uint32_t ta = AddType(&a, "A", false);
        HCollection collection = MakeCollection("main");
        Prototype prototype;
        std::vector<PrototypeComponent> components(65536);
        // Clears the fields this test does not set; the loop below then gives each component a
        // valid type, so the count is the one thing wrong.
        memset((void*)components.data(), 0, sizeof(PrototypeComponent) * components.size());
        for (PrototypeComponent& component : components)
            component.m_Type = GetComponentTypeAt(m_Register, ta);
        prototype.m_Components = components.data();
        // 65536 is one more than a uint16_t can hold, the type GetComponentIndex uses for
        // component indices.
        prototype.m_ComponentCount = 65536;

        Events().clear();
        EXPECT_EQ(0u, Spawn(collection, &prototype));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "Too many components in game object: 65536 (max is 65536)"));
        // The count is checked before the first create call, so there is nothing to unwind.
        EXPECT_TRUE(Events().empty());

        // A component without a registered type makes no instance.
        prototype.m_ComponentCount = 3;
        // The missing type is the last of three, which the message names by its zero-based index,
        // #2.
        components[2].m_Type = 0;
        EXPECT_EQ(nullptr, NewInstance(GetCollectionByHandle(collection), &prototype, "/typeless.goc"));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Internal error. Component type #2 for '/typeless.goc' not found."));
        EXPECT_EQ(0u, GetInstanceCount(collection));
    }

    TEST_F(Components, Lookups)
    {
        TestType& a = Type("A");
        TestType& b = Type("B");
        uint32_t ta = AddType(&a, "A");
        uint32_t tb = AddType(&b, "B", false);
        // Set on the entry in the register, which is the one the lookups use.
        GetComponentTypeAt(m_Register, tb)->SetGetComponentFunction(TestGetComponent);
        HCollection collection = MakeCollection("main");
        PrototypeBuilder prototype;
        // Two components share the id "sprite"; a lookup by id finds the first, at index 0.
        prototype.Add(m_Register, ta, "sprite").Add(m_Register, tb, "script").Add(m_Register, ta, "sprite");
        HInstance instance = Spawn(collection, prototype.Get());
        HInstance empty = CreateInstance(collection, 0);

        uint64_t id = 0;
        EXPECT_EQ(RESULT_OK, GetComponentIdAt(instance, 1, &id));
        EXPECT_EQ(qeHashString64("script"), id);
        // An index equal to the component count is out of range and gives a different result from
        // a dead instance.
        EXPECT_EQ(RESULT_COMPONENT_NOT_FOUND, GetComponentIdAt(instance, 3, &id));
        uint16_t index = 9;
        EXPECT_EQ(RESULT_OK, GetComponentIndex(instance, qeHashString64("sprite"), &index));
        EXPECT_EQ(0u, index);
        // An instance created without a prototype is valid and has no components, so the answer is
        // not RESULT_INVALID_INSTANCE.
        EXPECT_EQ(RESULT_COMPONENT_NOT_FOUND, GetComponentIndex(empty, qeHashString64("sprite"), &index));

        // Without a get function the component is the user-data word itself.
        uint32_t type_index = 99;
        void* component = 0;
        void* world = 0;
        EXPECT_EQ(RESULT_OK, GetComponent(instance, qeHashString64("sprite"), &type_index, &component, &world));
        EXPECT_EQ(ta, type_index);
        EXPECT_EQ((void*)(uintptr_t)0x11, component);
        // The test types use their own TestType record as the component world, which is why the
        // world can be compared with &a.
        EXPECT_EQ(&a, world);

        // With one it is what the function makes of (world, word); a type
        // without user data hands it a 0 word.
        g_GetWord = 1;
        // The world is optional: null is passed by a caller that does not want it.
        EXPECT_EQ(RESULT_OK, GetComponent(instance, qeHashString64("script"), &type_index, &component, 0));
        EXPECT_EQ(tb, type_index);
        EXPECT_EQ(&g_GetComponentRecord, component);
        EXPECT_EQ(&b, g_GetWorld);
        EXPECT_EQ(0u, g_GetWord);

        EXPECT_EQ(RESULT_COMPONENT_NOT_FOUND, GetComponent(empty, qeHashString64("sprite"), &type_index, &component, &world));
        EXPECT_EQ(RESULT_COMPONENT_NOT_FOUND, GetComponent(instance, qeHashString64("nothing"), &type_index, &component, &world));

        // After the deletion the handle no longer resolves. The lookups then also reset their
        // outputs, so no earlier pointer, id or index is left in them.
        DeleteNow(instance);
        EXPECT_EQ(RESULT_INVALID_INSTANCE, GetComponent(instance, qeHashString64("sprite"), &type_index, &component, &world));
        EXPECT_EQ(0u, type_index);
        EXPECT_EQ(nullptr, component);
        EXPECT_EQ(nullptr, world);
        EXPECT_EQ(RESULT_INVALID_INSTANCE, GetComponentIdAt(instance, 0, &id));
        EXPECT_EQ(0u, id);
        EXPECT_EQ(RESULT_INVALID_INSTANCE, GetComponentIndex(instance, qeHashString64("sprite"), &index));
        EXPECT_EQ(0u, index);
    }

    TEST_F(Components, DeletingTheCollectionFinalizesAndDestroysEverything)
    {
        TestType& a = Type("A");
        uint32_t ta = AddType(&a, "A");
        HCollection collection = MakeCollection("main");
        PrototypeBuilder prototype;
        prototype.Add(m_Register, ta);
        HInstance first = Spawn(collection, prototype.Get());
        HInstance second = Spawn(collection, prototype.Get());
        ASSERT_TRUE(first && second);
        Collection* record = GetCollectionByHandle(collection);
        Instance* initialized = GetInstanceFromHandle(first, 0);
        // Only the first instance is marked as initialized, so that the two differ in how they are
        // taken down.
        initialized->m_Initialized = 1;
        record->m_Initialized = 1;
        // Prototypes of these instances are not factory resources.
        initialized->m_Prototype = prototype.Get();

        Events().clear();
        // Detached from the factory-less prototype so deletion does not release it.
        DeleteCollection(collection);
        // The initialized instance gets final before destroy, the other one just destroy. The
        // world is deleted last, after every component that lived in it.
        EXPECT_EQ((std::vector<std::string>{"final A 17", "destroy A 17", "destroy A 17", "delete_world A"}), Events());
        EXPECT_FALSE(IsInstanceAlive(first));
        EXPECT_FALSE(IsInstanceAlive(second));
    }

    TEST_F(ComponentsReload, ReloadedPrototypesRebuildTheirInstancesInPlace)
    {
        TestType& u = m_U;
        // ucomp is component 0 here and component 1 in the hero's later prototype, so its words 17
        // and 33 tell the two instances apart in the log.
        Write("/prop.goc", "shape /b.ucomp\nskin /a.tcomp\n");
        HCollection collection = MakeFactoryCollection("main");

        HInstance parent = CreateInstance(collection, 0);
        HInstance hero = CreateInstance(collection, "/hero.goc");
        HInstance prop = CreateInstance(collection, "/prop.goc");
        ASSERT_TRUE(hero && prop);
        // The identifier, the parent and the child are links to the hero that the rebuild has to
        // carry over.
        ASSERT_EQ(RESULT_OK, SetIdentifier(collection, hero, "/hero"));
        ASSERT_EQ(RESULT_OK, SetParent(hero, parent));
        HInstance child = CreateInstance(collection, 0);
        ASSERT_EQ(RESULT_OK, SetParent(child, hero));
        Collection* record = GetCollectionByHandle(collection);
        // Marks the hero as initialized, so the rebuild must finalize its old components and run
        // init and add for the new ones. The translation is set to check that it is kept.
        GetInstanceFromHandle(hero, 0)->m_Initialized = 1;
        GetInstanceFromHandle(hero, 0)->m_Transform.m_Translation = qeVMath::Vector3(1.0f, 2.0f, 3.0f);

        // Two components now, of both types: the hero is rebuilt with them.
        Write("/hero.goc", "body /a.tcomp\nshape /b.ucomp\n");
        Events().clear();
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/hero.goc", 0));
        // The old and the new tcomp both show 17 because the word follows the component index. The
        // prop is not in the log, as its prototype did not change.
        EXPECT_EQ((std::vector<std::string>{
                      "create tcomp 0", "create ucomp 1",   // the new components first
                      "final tcomp 17", "destroy tcomp 17", // then the old ones go, before the new init
                      "init tcomp 17", "init ucomp 33",
                      "add tcomp 17", "add ucomp 33"}),
                  Events());
        EXPECT_TRUE(IsInstanceAlive(hero));
        // The handle stays valid across a rebuild, but the record behind it can be replaced, so it
        // is looked up again and not kept from before the reload.
        Instance* rebuilt = GetInstanceFromHandle(hero, 0);
        EXPECT_EQ(2u, rebuilt->m_Prototype->m_ComponentCount);
        EXPECT_TRUE(rebuilt->m_Initialized);
        EXPECT_EQ(2.0f, rebuilt->m_Transform.m_Translation.y);
        EXPECT_EQ(hero, FindInstanceById(collection, qeHashString64("/hero")));
        EXPECT_EQ(parent, GetParent(hero));
        EXPECT_EQ(hero, GetParent(child));
        // The low 20 bits of a handle are the instance's slot in m_Instances.
        EXPECT_EQ(record->m_Instances[hero & 0xFFFFF], rebuilt);

        // A changed component resource reaches the instances that use it
        // through the on-reload callback.
        Write("/b.ucomp", "b2");
        Events().clear();
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/b.ucomp", 0));
        std::vector<std::string> reloads = Events();
        // Sorted because the test does not depend on which instance is told first.
        std::sort(reloads.begin(), reloads.end());
        EXPECT_EQ((std::vector<std::string>{"on_reload ucomp 17", "on_reload ucomp 33"}), reloads);

        // A rebuild whose components fail: the old components cannot stay
        // (the prototype lists the new ones), so they are finalized and
        // destroyed and the instance goes on without components; the
        // collection keeps its prototype reference until it goes.
        u.m_FailCreateAt = 1;
        Write("/hero.goc", "body /a.tcomp\nshape /b.ucomp\nmore /b.ucomp\n");
        Events().clear();
        ClearLog();
        // The reload itself still succeeds: a failed rebuild shows in the log and in the instance,
        // not in this result.
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/hero.goc", 0));
        EXPECT_EQ(rebuilt, record->m_Instances[hero & 0xFFFFF]);
        EXPECT_TRUE(IsInstanceAlive(hero));
        // The first three events are the new attempt and its unwinding, the last four are the old
        // components. The first "destroy tcomp 17" belongs to the new one, the second to the old
        // one.
        EXPECT_EQ((std::vector<std::string>{"create tcomp 0", "create ucomp 1", "destroy tcomp 17",
                                            "final tcomp 17", "final ucomp 33", "destroy tcomp 17", "destroy ucomp 33"}),
                  Events());
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "could not be rebuilt from the reloaded prototype /hero.goc"));
        // Without a prototype the instance has no component list, so lookups answer not found
        // although the handle is alive.
        EXPECT_EQ(nullptr, GetPrototype(rebuilt));
        uint64_t id = 0;
        EXPECT_EQ(RESULT_COMPONENT_NOT_FOUND, GetComponentIdAt(hero, 0, &id));
        // The reference to the prototype is now held by the collection, listed by the hash of its
        // path.
        ASSERT_EQ(1u, record->m_DynamicResources.Size());
        EXPECT_EQ(qeHashString64("/hero.goc"), record->m_DynamicResources[0]);

        // The next replacement of its prototype rebuilds the object left
        // without components, as it does the prototype's other objects: it
        // runs the new init, and a second failure leaves it as it was.
        Write("/hero.goc", "body /a.tcomp\nshape /b.ucomp\nmore /b.ucomp\nlast /a.tcomp\n");
        Events().clear();
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/hero.goc", 0));
        // There are no old components left, so the log holds only the new attempt and its
        // unwinding, without a final.
        EXPECT_EQ((std::vector<std::string>{"create tcomp 0", "create ucomp 1", "destroy tcomp 17"}), Events());
        EXPECT_EQ(rebuilt, record->m_Instances[hero & 0xFFFFF]);
        // The second failure must not add the reference to the list again.
        EXPECT_EQ(1u, record->m_DynamicResources.Size());
        // -1 switches the failure off, so this rebuild can finish.
        u.m_FailCreateAt = -1;
        Write("/hero.goc", "body /a.tcomp\nshape /b.ucomp\n");
        Events().clear();
        ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/hero.goc", 0));
        // No final or destroy comes first, as there is nothing to replace. Init and add still run,
        // because the hero remained initialized while it had no components.
        EXPECT_EQ((std::vector<std::string>{"create tcomp 0", "create ucomp 1", "init tcomp 17", "init ucomp 33",
                                            "add tcomp 17", "add ucomp 33"}),
                  Events());
        EXPECT_TRUE(IsInstanceAlive(hero));
        Instance* again = GetInstanceFromHandle(hero, 0);
        ASSERT_NE(nullptr, GetPrototype(again));
        EXPECT_EQ(2u, again->m_Prototype->m_ComponentCount);
        // The id comes from the first word of the prototype line, here "shape" for component 1.
        EXPECT_EQ(RESULT_OK, GetComponentIdAt(hero, 1, &id));
        EXPECT_EQ(qeHashString64("shape"), id);
        EXPECT_EQ(hero, FindInstanceById(collection, qeHashString64("/hero")));
        EXPECT_EQ(hero, GetParent(child));

        Events().clear();
        DeleteNow(hero);
        EXPECT_EQ((std::vector<std::string>{"destroy tcomp 17", "destroy ucomp 33"}), Events());
    }

    // A prototype reloaded while a script of one of its instances runs (the
    // script that replaced it, say): the old record keeps its components
    // until the script's call is over and the collection's post-update
    // comes, whether the rebuild makes the new components or fails to; the
    // new components' init waits for the old ones' final there.
    TEST_F(ComponentsReload, ARecordWhoseScriptRunsIsRetiredUntilThePostUpdate)
    {
        HCollection collection = MakeFactoryCollection("main");
        HInstance hero = CreateInstance(collection, "/hero.goc");
        ASSERT_TRUE(hero);
        Collection* record = GetCollectionByHandle(collection);
        Instance* first = GetInstanceFromHandle(hero, 0);
        // Needed for the final and init calls the cases expect, which an instance that was not
        // initialized would not get.
        first->m_Initialized = 1;

        struct Case
        {
            const char*              m_Prototype;
            int                      m_FailCreateAt;   // -1: none
            std::vector<std::string> m_DuringTheCall;  // events while the script runs
            std::vector<std::string> m_AtThePostUpdate;
            uint32_t                 m_ComponentsAfter;
        };
        // The order of the cases matters: the second one retires the two components the first one
        // made, so its post-update finalizes both 17 and 33. The components of its own failed
        // attempt are unwound at once, since no running script uses them.
        const Case cases[] = {
            {"body /a.tcomp\nshape /b.ucomp\n", -1, {"create tcomp 0", "create ucomp 1"},
             {"final tcomp 17", "destroy tcomp 17", "init tcomp 17", "init ucomp 33", "add tcomp 17", "add ucomp 33"}, 2},
            {"body /a.tcomp\nshape /b.ucomp\nmore /b.ucomp\n", 1, {"create tcomp 0", "create ucomp 1", "destroy tcomp 17"},
             {"final tcomp 17", "final ucomp 33", "destroy tcomp 17", "destroy ucomp 33"}, 0},
        };
        for (const Case& c : cases)
        {
            m_U.m_FailCreateAt = c.m_FailCreateAt;
            // Taken before the reload: this is the record that must end up on the retired list.
            Instance* running_record = GetInstanceFromHandle(hero, 0);
            // Marks the hero's script as running until the returned value is passed to
            // LeaveInstanceScript; the reload has to happen between the two.
            HRunningScript running = EnterInstanceScript(hero);
            Write("/hero.goc", c.m_Prototype);
            Events().clear();
            // The failure message is checked in both cases, so lines from an earlier case must not
            // remain.
            ClearLog();
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/hero.goc", 0)) << c.m_Prototype;
            EXPECT_EQ(c.m_DuringTheCall, Events()) << c.m_Prototype;
            ASSERT_EQ(1u, record->m_RetiredInstances.Size()) << c.m_Prototype;
            EXPECT_EQ(running_record, record->m_RetiredInstances[0]);
            // The handle leads to another record at once, even when the rebuild fails, because the
            // old record still holds the components the script is using.
            EXPECT_NE(running_record, record->m_Instances[hero & 0xFFFFF]);
            EXPECT_TRUE(IsInstanceAlive(hero));
            // The message must appear in the failing case and be absent in the other.
            EXPECT_EQ(c.m_FailCreateAt >= 0, Logged(qeLog::SEVERITY_ERROR, "could not be rebuilt from the reloaded prototype /hero.goc"));

            // Still running: the post-update keeps it.
            Events().clear();
            DestroyRetiredInstances(record, false);
            EXPECT_TRUE(Events().empty()) << c.m_Prototype;
            LeaveInstanceScript(running);
            // With the script finished, the same call now finalizes and destroys the old
            // components first and then runs init and add for the new ones.
            DestroyRetiredInstances(record, false);
            EXPECT_EQ(0u, record->m_RetiredInstances.Size());
            EXPECT_EQ(c.m_AtThePostUpdate, Events()) << c.m_Prototype;
            Instance* now = GetInstanceFromHandle(hero, 0);
            // After a failed rebuild the prototype is null, which counts as zero components.
            EXPECT_EQ(c.m_ComponentsAfter, now->m_Prototype ? now->m_Prototype->m_ComponentCount : 0u) << c.m_Prototype;
        }
        EXPECT_EQ(1u, record->m_DynamicResources.Size());   // the failed rebuild's prototype reference
        Events().clear();
        DeleteNow(hero);
    }
}
