// Instances rebuilt from a reloaded prototype while callbacks of theirs run:
// the walks that called them, the order of the old final and the new init,
// a rebuild walk whose callbacks spawn, replacements of the prototype made
// from inside its own rebuild, and animations of the rebuilt object.
#include "test_gameobject.h"

#include <algorithm>
#include <functional>
#include <memory>

#include <qesdk/gameobject/gameobject_anim.h>
#include <qesdk/gameobject/gameobject_input.h>
#include <qesdk/gameobject/gameobject_properties.h>
#include <qesdk/gameobject/gameobject_update.h>

#include "gameobject/comp_anim.h"

// Bytes the allocator has handed out and not had back: the address
// sanitizer's count under it (freed blocks waiting in its quarantine are not
// counted), glibc's otherwise.
#if defined(__SANITIZE_ADDRESS__)
#define QE_TEST_ASAN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QE_TEST_ASAN_ALLOCATOR 1
#endif
#endif
#if defined(QE_TEST_ASAN_ALLOCATOR)
#include <sanitizer/allocator_interface.h>
static bool HeapBytesInUse(size_t* out_bytes)
{
    *out_bytes = __sanitizer_get_current_allocated_bytes();
    return true;
}
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#include <malloc.h>
static bool HeapBytesInUse(size_t* out_bytes)
{
    struct mallinfo2 info = mallinfo2();
    *out_bytes = info.uordblks + info.hblkhd;
    return true;
}
#else
static bool HeapBytesInUse(size_t* out_bytes)
{
    *out_bytes = 0;
    return false;
}
#endif

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;

    // A recording type whose callbacks also run a hook of the test: the
    // TestType part serves the callbacks of test_gameobject.h.
    struct RebuildType : TestType
    {
        std::function<void(const std::string& what, HInstance instance)> m_Hook;
    };

    static void Record(const char* what, void* context, HInstance instance, const uintptr_t* user_data)
    {
        RebuildType* type = static_cast<RebuildType*>((TestType*)context);
        Events().push_back(Describe(what, type, user_data));
        if (type->m_Hook)
            type->m_Hook(what, instance);
    }

    // The recording callbacks that answer a result (init, final, message).
    template <const char* const* WHAT, typename Params>
    static Result Recorded(const Params* params)
    {
        Record(*WHAT, params->m_Context, params->m_Instance, params->m_UserData);
        return RESULT_OK;
    }

    static const char* const INIT = "init";
    static const char* const FINAL = "final";
    static const char* const MESSAGE = "message";

    static InputResult RebuildInput(const ComponentInputParams* params)
    {
        Record("input", params->m_Context, params->m_Instance, params->m_UserData);
        return INPUT_RESULT_IGNORED;
    }

    static void RebuildOnReload(const ComponentOnReloadParams* params)
    {
        Record("on_reload", params->m_Context, params->m_Instance, params->m_UserData);
    }

    // Three component types over the factory's "rcomp", "tcomp" and "ucomp"
    // resources, the property animation type, and the hero's prototype in
    // three versions: A (/hero.goc at the start: three components), B (five)
    // and C (seven).
    class Rebuild : public FactoryTest
    {
    protected:
        std::deque<RebuildType> m_RebuildTypes;   // before the references into it
        RebuildType& m_R = RType("rcomp");
        RebuildType& m_T = RType("tcomp");
        RebuildType& m_U = RType("ucomp");
        HCollection m_Collection = 0;
        const std::string A = "first /r.rcomp\nsecond /a.tcomp\nthird /r.rcomp\n";
        const std::string B = "first /r.rcomp\nsecond /a.tcomp\nthird /r.rcomp\nfourth /b.ucomp\nfifth /b.ucomp\n";
        const std::string C = "c1 /b.ucomp\nc2 /a.tcomp\nc3 /b.ucomp\nc4 /a.tcomp\nc5 /b.ucomp\nc6 /a.tcomp\nc7 /b.ucomp\n";

        RebuildType& RType(const char* name)
        {
            m_RebuildTypes.emplace_back();
            m_RebuildTypes.back().m_Name = name;
            return m_RebuildTypes.back();
        }

        void SetUp() override
        {
            FactoryTest::SetUp();
            ASSERT_EQ(qeResource::RESULT_OK, qeResource::AddType(m_Factory, "rcomp", 0, 0, TextCreate, 0, TextDestroy, TextRecreate));
            ComponentType anim;
            memset(&anim, 0, sizeof(anim));
            anim.m_ResourceType = (qeResource::HResourceType)0x8000;
            anim.m_Name = "animc";
            ASSERT_EQ(RESULT_OK, CompAnimCreateType(0, &anim));
            ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &anim));
            for (RebuildType* type : {&m_R, &m_T, &m_U})
            {
                ComponentType record = MakeType(type, type->m_Name.c_str(), 0);
                record.m_ResourceType = qeResource::FindTypeByExtension(m_Factory, type->m_Name.c_str());
                record.SetInitFunction(Recorded<&INIT, InitComponentParams>);
                record.SetFinalFunction(Recorded<&FINAL, FinalComponentParams>);
                record.SetOnMessageFunction(Recorded<&MESSAGE, ComponentMessageParams>);
                record.SetOnInputFunction(RebuildInput);
                record.SetOnReloadFunction(RebuildOnReload);
                ASSERT_EQ(RESULT_OK, RegisterComponentType(m_Register, &record));
            }
            Write("/r.rcomp", "r");
            Write("/a.tcomp", "a");
            Write("/b.ucomp", "b");
            Write("/hero.goc", A);
            m_Collection = MakeFactoryCollection("main");
            ASSERT_NE(0u, m_Collection);
        }

        Collection* Record() { return GetCollectionByHandle(m_Collection); }

        HInstance MakeHero(bool initialized)
        {
            HInstance hero = CreateInstance(m_Collection, "/hero.goc");
            EXPECT_NE(0u, hero);
            EXPECT_EQ(RESULT_OK, SetIdentifier(m_Collection, hero, "/hero"));
            GetInstanceFromHandle(hero, 0)->m_Initialized = initialized;
            return hero;
        }

        qeResource::Result Replace(const std::string& text)
        {
            return qeResource::SetResource(m_Factory, qeHashString64("/hero.goc"), text.data(), (uint32_t)text.size());
        }

        // The first time the type's `what` callback runs, `then` runs after it.
        void Once(RebuildType& type, const std::string& what, std::function<void(HInstance)> then)
        {
            std::shared_ptr<bool> armed = std::make_shared<bool>(true);
            type.m_Hook = [armed, what, then](const std::string& called, HInstance instance) {
                if (*armed && called == what)
                {
                    *armed = false;
                    then(instance);
                }
            };
        }

        uint32_t ComponentCount(HInstance hero)
        {
            Instance* instance = GetInstanceFromHandle(hero, 0);
            return instance && instance->m_Prototype ? instance->m_Prototype->m_ComponentCount : 0;
        }

        // Everything goes with the collection, and nothing of the hero's
        // prototypes or their component resources is left in the factory.
        void ExpectAllReleased()
        {
            for (RebuildType& type : m_RebuildTypes)
                type.m_Hook = 0;
            DeleteCollection(m_Collection);
            m_Collection = 0;
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
        }
    };

    // A component's callback replaces its own object's prototype with one of
    // more components, inside each walk that calls the components of a
    // record: the walk goes on over the components of the record it started
    // with (which the rebuild retires), and the post-update finalizes and
    // destroys them before the new components' init.
    TEST_F(Rebuild, ACallbackThatRebuildsItsObjectEndsTheWalkOnTheRecordItStartedOn)
    {
        const std::vector<std::string> created = {"create rcomp 0", "create tcomp 1", "create rcomp 2", "create ucomp 3",
                                                  "create ucomp 4"};
        const std::vector<std::string> replaced = {"final rcomp 17", "final tcomp 33", "final rcomp 49", "destroy rcomp 17",
                                                   "destroy tcomp 33", "destroy rcomp 49", "init rcomp 17", "init tcomp 33",
                                                   "init rcomp 49", "init ucomp 65", "init ucomp 81", "add rcomp 17",
                                                   "add tcomp 33", "add rcomp 49", "add ucomp 65", "add ucomp 81"};
        struct Case
        {
            const char*              m_Callback;
            std::vector<std::string> m_WalkAfter;   // what the walk calls after the replacement
            std::vector<std::string> m_PostUpdate;
        };
        const Case cases[] = {
            {"init", {"init tcomp 33", "init rcomp 49"}, replaced},
            {"message", {"message tcomp 33", "message rcomp 49"}, replaced},
            {"input", {"input tcomp 33", "input rcomp 49"}, replaced},
            {"on_reload", {"on_reload rcomp 49"}, replaced},
            // Deleted: the deletion wins, nothing is rebuilt; the walk goes
            // on and the deletion cycle destroys the components the record has.
            {"final", {"final tcomp 33", "final rcomp 49", "destroy rcomp 17", "destroy tcomp 33", "destroy rcomp 49"}, {}},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Callback);
            std::string what = c.m_Callback;
            Write("/hero.goc", A);
            Write("/r.rcomp", "r");
            if (!m_Collection)
                m_Collection = MakeFactoryCollection("main");
            HInstance hero = MakeHero(what != "init");
            Collection* record = Record();
            Once(m_R, what, [this](HInstance) { EXPECT_EQ(qeResource::RESULT_OK, Replace(B)); });

            Events().clear();
            if (what == "init")
            {
                InitInstance(record, GetInstanceFromHandle(hero, 0));
            }
            else if (what == "message")
            {
                qeMessage::URL receiver;
                qeMessage::ClearURL(&receiver);
                receiver.m_Socket = GetCollectionSocket(m_Collection);
                receiver.m_Path = qeHashString64("/hero");
                ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &receiver, qeHashString64("swap"), 0, 0, 0, 0, 0, 0));
                DispatchMessages(record);
            }
            else if (what == "input")
            {
                AcquireInputFocus(m_Collection, hero);
                ScriptInputAction action;
                ClearScriptInputAction(&action);
                action.m_ActionId = qeHashString64("key");
                ASSERT_EQ(RESULT_OK, DispatchInput(m_Collection, &action, 1));
            }
            else if (what == "on_reload")
            {
                Write("/r.rcomp", "r2");
                ASSERT_EQ(qeResource::RESULT_OK, qeResource::ReloadResource(m_Factory, "/r.rcomp", 0));
            }
            else
            {
                Delete(record, GetInstanceFromHandle(hero, 0), false);
                DeleteMarkedInstances(record);
            }
            std::vector<std::string> expected = {what + " rcomp 17"};
            if (what != "final")
                expected.insert(expected.end(), created.begin(), created.end());
            expected.insert(expected.end(), c.m_WalkAfter.begin(), c.m_WalkAfter.end());
            EXPECT_EQ(expected, Events());

            Events().clear();
            DestroyRetiredInstances(record, false);
            EXPECT_EQ(c.m_PostUpdate, Events());
            EXPECT_EQ(what == "final" ? 0u : 5u, ComponentCount(hero));
            EXPECT_EQ(what != "final", IsInstanceAlive(hero) && GetInstanceFromHandle(hero, 0)->m_Initialized);
            ExpectAllReleased();
        }
    }

    // An object that is going (marked for deletion, or its collection being
    // deleted) when its prototype is replaced is not rebuilt: it is
    // finalized and deleted with the components it has, made from the
    // previous list, which lasts until then; the other instances of the
    // prototype are rebuilt. Nothing is made that no record owns (a record
    // rebuilt for an object on its way out, with its old record retired past
    // the deletion cycle, left components of no slot's record running).
    TEST_F(Rebuild, AnObjectThatIsGoingIsNotRebuilt)
    {
        enum When
        {
            MARKED,               // marked, then replaced from outside
            OWN_FINAL,            // its final in the deletion cycle replaces
            COLLECTION_DELETED,   // a final of the collection's deletion replaces
        };
        struct Case
        {
            const char* m_Name;
            When        m_When;
            int         m_Created;     // components made: the other instance's
            int         m_Destroyed;   // the hero's three, and the other's
        };
        const Case cases[] = {
            {"marked for deletion", MARKED, 5, 3 + 3},
            {"its own final in the deletion cycle", OWN_FINAL, 5, 3 + 3},
            {"a final of its collection's deletion", COLLECTION_DELETED, 0, 3 + 3},
        };
        auto count = [](const char* what) {
            return (int)std::count_if(Events().begin(), Events().end(),
                                      [what](const std::string& event) { return event.rfind(what, 0) == 0; });
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.m_Name);
            Write("/hero.goc", A);
            if (!m_Collection)
                m_Collection = MakeFactoryCollection("main");
            HInstance hero = MakeHero(true);
            HInstance other = CreateInstance(m_Collection, "/hero.goc");
            ASSERT_NE(0u, other);
            GetInstanceFromHandle(other, 0)->m_Initialized = 1;
            Collection* record = Record();
            Events().clear();
            if (c.m_When == MARKED)
            {
                Delete(record, GetInstanceFromHandle(hero, 0), false);
                ASSERT_EQ(qeResource::RESULT_OK, Replace(B));
                EXPECT_EQ(3u, ComponentCount(hero)) << "until it goes, the object keeps the components it has";
                EXPECT_EQ(5u, ComponentCount(other));
                DeleteMarkedInstances(record);
            }
            else
            {
                // The hero's final is the first of the walk in either case.
                Once(m_R, "final", [this](HInstance) { EXPECT_EQ(qeResource::RESULT_OK, Replace(B)); });
                if (c.m_When == OWN_FINAL)
                {
                    Delete(record, GetInstanceFromHandle(hero, 0), false);
                    DeleteMarkedInstances(record);
                }
                else
                {
                    DeleteCollection(m_Collection);
                    m_Collection = 0;
                }
            }
            EXPECT_EQ(c.m_Created, count("create "));
            EXPECT_EQ(c.m_Destroyed, count("destroy "));
            EXPECT_FALSE(IsInstanceAlive(hero));
            if (m_Collection)
            {
                EXPECT_EQ(0u, Record()->m_RetiredInstances.Size());
                EXPECT_EQ(5u, ComponentCount(other));
                ExpectAllReleased();
            }
            EXPECT_EQ(0u, qeResource::GetResourceCount(m_Factory));
        }
    }

    // The old record's final runs before the new record's init, so that
    // what the new init takes (input focus here) is not given back by the
    // old final; when the old record's script runs, both wait for the
    // post-update.
    TEST_F(Rebuild, TheOldFinalRunsBeforeTheNewInit)
    {
        for (bool running : {false, true})
        {
            SCOPED_TRACE(running ? "rebuilt while its script runs" : "rebuilt from outside");
            Write("/hero.goc", A);
            if (!m_Collection)
                m_Collection = MakeFactoryCollection("main");
            HInstance hero = MakeHero(true);
            AcquireInputFocus(m_Collection, hero);
            m_R.m_Hook = [this](const std::string& what, HInstance instance) {
                if (what == "init")
                    AcquireInputFocus(m_Collection, instance);
                else if (what == "final")
                    ReleaseInputFocus(m_Collection, instance);
            };
            HRunningScript script = running ? EnterInstanceScript(hero) : 0;
            Events().clear();
            ASSERT_EQ(qeResource::RESULT_OK, Replace(B));
            LeaveInstanceScript(script);
            DestroyRetiredInstances(Record(), false);
            std::vector<std::string> order;
            for (const std::string& event : Events())
            {
                if (event.rfind("final", 0) == 0 || event.rfind("init", 0) == 0)
                    order.push_back(event.substr(0, event.find(' ')));
            }
            EXPECT_EQ((std::vector<std::string>{"final", "final", "final", "init", "init", "init", "init", "init"}), order);
            EXPECT_EQ(1u, GetInputFocusCount(m_Collection));
            EXPECT_EQ(5u, ComponentCount(hero));
            ExpectAllReleased();
        }
    }

    // The first object's init, as the collection starts, replaces the
    // prototype of both: the second, not initialized yet, is initialized
    // once as the collection's init reaches it; the first, whose init was
    // under way, at the post-update after its old record's final. Each
    // joins the update once.
    TEST_F(Rebuild, TheCollectionsInitReachesTheObjectsItsScriptsRebuild)
    {
        HInstance first = MakeHero(false);
        HInstance second = CreateInstance(m_Collection, "/hero.goc");
        ASSERT_NE(0u, second);
        Once(m_R, "init", [this](HInstance) { EXPECT_EQ(qeResource::RESULT_OK, Replace(B)); });
        Events().clear();
        EXPECT_TRUE(Init(m_Collection));
        DestroyRetiredInstances(Record(), false);
        auto count = [](const char* what) {
            return std::count_if(Events().begin(), Events().end(),
                                 [what](const std::string& event) { return event.rfind(what, 0) == 0; });
        };
        EXPECT_EQ(3 + 5 + 5, count("init "));
        EXPECT_EQ(3, count("final "));
        EXPECT_EQ(5 + 5, count("add "));
        for (HInstance hero : {first, second})
        {
            EXPECT_EQ(5u, ComponentCount(hero));
            EXPECT_TRUE(GetInstanceFromHandle(hero, 0)->m_Initialized);
        }
        ExpectAllReleased();
    }

    // The rebuilt object's init spawns another instance of the same
    // prototype: that one was made from the new components and is not
    // rebuilt again by the walk that is under way.
    TEST_F(Rebuild, ARebuildWalkTakesTheInstancesThatExistWhenItStarts)
    {
        HInstance hero = MakeHero(true);
        HInstance spawned = 0;
        Once(m_U, "init", [this, &spawned](HInstance) { spawned = CreateInstance(m_Collection, "/hero.goc"); });
        Events().clear();
        ASSERT_EQ(qeResource::RESULT_OK, Replace(B));
        EXPECT_EQ((std::vector<std::string>{"create rcomp 0", "create tcomp 1", "create rcomp 2", "create ucomp 3", "create ucomp 4",
                                            "final rcomp 17", "final tcomp 33", "final rcomp 49", "destroy rcomp 17",
                                            "destroy tcomp 33", "destroy rcomp 49", "init rcomp 17", "init tcomp 33", "init rcomp 49",
                                            "init ucomp 65",
                                            // the spawn, made from B
                                            "create rcomp 0", "create tcomp 1", "create rcomp 2", "create ucomp 3", "create ucomp 4",
                                            "init ucomp 81", "add rcomp 17", "add tcomp 33", "add rcomp 49", "add ucomp 65",
                                            "add ucomp 81"}),
                  Events());
        ASSERT_NE(0u, spawned);
        EXPECT_EQ(5u, ComponentCount(spawned));
        EXPECT_EQ(5u, ComponentCount(hero));
        ExpectAllReleased();
    }

    // A replacement of the prototype made from inside its own rebuild (the
    // new record's init, the old record's final) waits for that rebuild to
    // end and then reaches the rebuilt record; one made from a retired
    // record's final at the post-update reaches the record that replaced
    // it. Every prototype and component resource is released in the end.
    TEST_F(Rebuild, AReplacementFromInsideTheRebuildReachesTheRebuiltRecord)
    {
        struct Where
        {
            const char* m_Name;
            bool        m_Running;   // the old record's script runs: it is retired
            const char* m_Callback;
            bool        m_OfNewRecord;
        };
        const Where wheres[] = {
            {"the new record's init", false, "init", true},
            {"the old record's final", false, "final", false},
            {"a retired record's final at the post-update", true, "final", false},
        };
        for (const Where& where : wheres)
        {
            SCOPED_TRACE(where.m_Name);
            Write("/hero.goc", A);
            if (!m_Collection)
                m_Collection = MakeFactoryCollection("main");
            HInstance hero = MakeHero(true);
            // The old record's components are "tcomp" and "rcomp"; only B
            // has "ucomp": the callback of the new record is one of those.
            Once(where.m_OfNewRecord ? m_U : m_T, where.m_Callback, [this](HInstance) { EXPECT_EQ(qeResource::RESULT_OK, Replace(C)); });
            HRunningScript script = where.m_Running ? EnterInstanceScript(hero) : 0;
            ASSERT_EQ(qeResource::RESULT_OK, Replace(B));
            LeaveInstanceScript(script);
            DestroyRetiredInstances(Record(), false);
            EXPECT_EQ(0u, Record()->m_RetiredInstances.Size());
            Instance* now = GetInstanceFromHandle(hero, 0);
            ASSERT_TRUE(now != 0);
            EXPECT_EQ(7u, ComponentCount(hero));
            EXPECT_TRUE(now->m_Initialized);
            ExpectAllReleased();
        }
    }

    // Animations of the object's position, scale or Euler angles move to the
    // rebuilt record, whether the old one is freed at once or retired.
    TEST_F(Rebuild, AnimationsOfTheObjectMoveToTheRebuiltRecord)
    {
        struct Case
        {
            const char* m_Property;
            bool        m_Running;
        };
        const Case cases[] = {
            {"position.x", false}, {"scale.y", false}, {"euler.z", false}, {"position.x", true},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(std::string(c.m_Property) + (c.m_Running ? " while its script runs" : ""));
            Write("/hero.goc", A);
            if (!m_Collection)
                m_Collection = MakeFactoryCollection("main");
            HInstance hero = MakeHero(true);
            AnimationCurve curve;
            memset(&curve, 0, sizeof(curve));
            curve.m_Curve.m_Type = qeEasing::TYPE_LINEAR;
            ASSERT_EQ(PROPERTY_RESULT_OK, Animate(m_Collection, hero, 0, qeHashString64(c.m_Property), PLAYBACK_ONCE_FORWARD,
                                                  PropertyVariant::FromNumber(8.0), &curve, 1.0f, 0.0f, 0, 0, 0));
            UpdateContext context;
            context.m_DT = 0.25f;
            ASSERT_TRUE(Update(m_Collection, &context));

            HRunningScript script = c.m_Running ? EnterInstanceScript(hero) : 0;
            ASSERT_EQ(qeResource::RESULT_OK, Replace(B));
            LeaveInstanceScript(script);
            ASSERT_TRUE(Update(m_Collection, &context));

            PropertyOptions options;
            InitPropertyOptions(&options);
            PropertyValue value;
            ASSERT_EQ(PROPERTY_RESULT_OK, GetProperty(hero, 0, qeHashString64(c.m_Property), options, value));
            EXPECT_NEAR(c.m_Property[0] == 's' ? 1.0 + 7.0 * 0.5 : 4.0, value.m_Variant.m_Number, 0.05);   // Euler angles pass through a rotation
            DestroyRetiredInstances(Record(), false);
            ExpectAllReleased();
        }
    }
}

namespace
{
    // Every record of every collection (in a slot, retired or left) lists
    // exactly the components its user-data words were made for (all the
    // types here store one word each).
    static std::string RecordsOffTheirLists(const std::vector<HCollection>& collections)
    {
        std::string off;
        for (HCollection handle : collections)
        {
            Collection* collection = GetCollectionByHandle(handle);
            if (!collection)
                continue;
            auto check = [&off](Instance* instance, const char* where) {
                if (instance && instance->m_Prototype->m_ComponentCount != instance->m_ComponentInstanceUserDataCount)
                    off += std::string(where) + ": " + std::to_string(instance->m_Prototype->m_ComponentCount) + " components, " +
                           std::to_string(instance->m_ComponentInstanceUserDataCount) + " words\n";
            };
            for (uint32_t i = 0; i < collection->m_Instances.Size(); ++i)
                check(collection->m_Instances[i], "slot");
            for (uint32_t i = 0; i < collection->m_RetiredInstances.Size(); ++i)
                check(collection->m_RetiredInstances[i], "retired");
            for (uint32_t i = 0; i < collection->m_LeftRecords.Size(); ++i)
                check(collection->m_LeftRecords[i], "left");
        }
        return off;
    }

    // A prototype replaced while records of it stand in a second collection,
    // in a withdrawn one and retired (its script ran; its new record waits
    // for the post-update, another object of the first collection is rebuilt
    // at once): from the swap on each
    // of them lists the components its words were made for, while the first
    // collection's rebuild runs the new init (which walks the other
    // collection's object with a message before that collection's own
    // reload callback ran) and after it. The second collection rebuilds its
    // object, the withdrawn one keeps its object on the old components until
    // it goes (its final walks those), the retired record is finalized on
    // them; the old list goes with the last record on it.
    TEST_F(Rebuild, EveryRecordStandsOnTheComponentsItWasMadeFromFromTheSwapOn)
    {
        HInstance hero = MakeHero(true);
        HInstance plain = CreateInstance(m_Collection, "/hero.goc");
        ASSERT_NE(0u, plain);
        ASSERT_EQ(RESULT_OK, SetIdentifier(m_Collection, plain, "/plain"));
        GetInstanceFromHandle(plain, 0)->m_Initialized = 1;
        HCollection second = MakeFactoryCollection("second");
        HCollection withdrawn = MakeFactoryCollection("withdrawn");
        ASSERT_NE(0u, second);
        ASSERT_NE(0u, withdrawn);
        HInstance other = CreateInstance(second, "/hero.goc");
        HInstance away = CreateInstance(withdrawn, "/hero.goc");
        ASSERT_NE(0u, other);
        ASSERT_NE(0u, away);
        ASSERT_EQ(RESULT_OK, SetIdentifier(second, other, "/other"));
        GetInstanceFromHandle(other, 0)->m_Initialized = 1;
        GetInstanceFromHandle(away, 0)->m_Initialized = 1;
        WithdrawCollection(GetCollectionByHandle(withdrawn));
        const std::vector<HCollection> all = {m_Collection, second, withdrawn};

        std::string off_in_init;
        std::vector<std::string> walked;
        // The first rebuild's new init (whichever collection's callback runs
        // first) walks the object of the other collection.
        Once(m_U, "init", [&](HInstance instance) {
            off_in_init = RecordsOffTheirLists(all);
            bool first_is_main = instance != other;
            qeMessage::URL receiver;
            qeMessage::ClearURL(&receiver);
            receiver.m_Socket = GetCollectionSocket(first_is_main ? second : m_Collection);
            receiver.m_Path = qeHashString64(first_is_main ? "/other" : "/plain");
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &receiver, qeHashString64("look"), 0, 0, 0, 0, 0, 0));
            size_t from = Events().size();
            DispatchMessages(GetCollectionByHandle(first_is_main ? second : m_Collection));
            walked.assign(Events().begin() + from, Events().end());
        });
        // The hero's script runs: its old record is retired until the
        // post-update.
        HRunningScript script = EnterInstanceScript(hero);
        ASSERT_EQ(qeResource::RESULT_OK, Replace(B));
        LeaveInstanceScript(script);
        EXPECT_EQ("", off_in_init);
        EXPECT_EQ((std::vector<std::string>{"message rcomp 17", "message tcomp 33", "message rcomp 49"}), walked);
        EXPECT_EQ("", RecordsOffTheirLists(all));
        EXPECT_EQ(1u, Record()->m_RetiredInstances.Size());
        EXPECT_EQ(5u, ComponentCount(other));
        EXPECT_EQ(3u, ComponentCount(away));

        // Walks over the old records: the retired one's final at the
        // post-update, the withdrawn collection's final.
        for (RebuildType& type : m_RebuildTypes)
            type.m_Hook = 0;
        Events().clear();
        DestroyRetiredInstances(Record(), false);
        EXPECT_TRUE(Final(withdrawn));
        auto count = [](const char* what) {
            return std::count_if(Events().begin(), Events().end(),
                                 [what](const std::string& event) { return event.rfind(what, 0) == 0; });
        };
        EXPECT_EQ(3 + 3, count("final "));
        EXPECT_EQ("", RecordsOffTheirLists(all));

        DeleteCollection(withdrawn);
        DeleteCollection(second);
        ExpectAllReleased();
    }

    // Records the collection holds apart from its slots: kept for the next
    // records (by size, linked through their first word, which stays
    // readable), left by the walks, retired until the post-update.
    static uint32_t RecordsOutOfSlots(Collection* collection)
    {
        uint32_t count = collection->m_LeftRecords.Size() + collection->m_RetiredInstances.Size();
        for (uint32_t size = 0; size < RECYCLED_RECORD_SIZES; ++size)
        {
            for (Instance* record = collection->m_RecycledRecords[size]; record; ++count)
                memcpy(&record, (void*)record, sizeof(record));
        }
        return count;
    }

    // A dozen objects whose prototype is replaced again and again, by turns
    // with three and with five components (records of two sizes): from
    // outside any walk, from a component's message callback of one of them
    // (that record is retired, the others are rebuilt while its walk runs)
    // and while the script of one of them runs. Each record a rebuild
    // replaces serves a later record, so the collection holds as many
    // records, and the heap as many bytes, after hundreds of replacements as
    // after a few dozen.
    TEST_F(Rebuild, ReplacedRecordsServeLaterRebuilds)
    {
        const uint32_t HEROES = 12;
        std::vector<HInstance> heroes;
        for (uint32_t i = 0; i < HEROES; ++i)
        {
            HInstance hero = CreateInstance(m_Collection, "/hero.goc");
            ASSERT_NE(0u, hero);
            ASSERT_EQ(RESULT_OK, SetIdentifier(m_Collection, hero, ("/hero" + std::to_string(i)).c_str()));
            GetInstanceFromHandle(hero, 0)->m_Initialized = 1;
            heroes.push_back(hero);
        }
        Collection* collection = Record();
        uint32_t round = 0;
        // Six rounds: each way of replacing, to each version.
        auto rounds = [&](uint32_t count) {
            for (uint32_t end = round + count; round < end; ++round)
            {
                const std::string& next = round % 2 == 0 ? B : A;
                HInstance hero = heroes[round % HEROES];
                switch (round % 3)
                {
                case 0:
                    ASSERT_EQ(qeResource::RESULT_OK, Replace(next));
                    break;
                case 1:
                {
                    Once(m_R, "message", [this, &next](HInstance) { EXPECT_EQ(qeResource::RESULT_OK, Replace(next)); });
                    qeMessage::URL receiver;
                    qeMessage::ClearURL(&receiver);
                    receiver.m_Socket = GetCollectionSocket(m_Collection);
                    receiver.m_Path = qeHashString64(("/hero" + std::to_string(round % HEROES)).c_str());
                    ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(0, &receiver, qeHashString64("swap"), 0, 0, 0, 0, 0, 0));
                    DispatchMessages(collection);
                    break;
                }
                default:
                {
                    HRunningScript script = EnterInstanceScript(hero);
                    ASSERT_EQ(qeResource::RESULT_OK, Replace(next));
                    LeaveInstanceScript(script);
                    break;
                }
                }
                DestroyRetiredInstances(collection, false);
                ASSERT_EQ(round % 2 == 0 ? 5u : 3u, ComponentCount(hero));
                Events().clear();
            }
        };
        rounds(6 * 5);
        const uint32_t early_records = RecordsOutOfSlots(collection);
        size_t early_bytes = 0;
        const bool counted = HeapBytesInUse(&early_bytes);
        rounds(6 * 60);
        const uint32_t late_records = RecordsOutOfSlots(collection);
        size_t late_bytes = 0;
        HeapBytesInUse(&late_bytes);

        // A rebuild that took a new block while the record it replaced was
        // kept would leave 12 records more every round.
        EXPECT_LE(early_records, 2 * HEROES);
        EXPECT_EQ(early_records, late_records);
        for (HInstance hero : heroes)
            EXPECT_TRUE(IsInstanceAlive(hero) && GetInstanceFromHandle(hero, 0)->m_Initialized);
        if (counted)
        {
            // 360 rounds of 12 records of about 200 bytes would be ~850 kB.
            EXPECT_LT((long long)late_bytes - (long long)early_bytes, 64 * 1024ll)
                << early_bytes << " bytes in use after 30 replacements, " << late_bytes << " after 390";
        }
        ExpectAllReleased();
    }
}
