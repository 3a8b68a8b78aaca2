// Init, final and deletion: Init over a loaded collection, the deletion marks,
// the bounded deletion cycles of the post-update, and what a deleted instance
// leaves behind (children, input focus, list entries).
#include "test_dispatch.h"

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;

    // Fixture with one hook type, "A", and one collection, "main", so that a test reads the order
    // of callbacks straight from the shared event list, as lines such as "final A /middle". Hooks
    // that capture a test's locals must be cleared, or their instances gone, before the test
    // returns, because tear-down finalizes what is still alive.
    class Deletion : public DispatchTest
    {
    protected:
        uint32_t  m_Type = 0;
        // Points into m_Hooks, a deque that grows only at its end, so the address stays good for
        // the whole test.
        HookType* m_Hook = 0;

        // The base set-up makes the register that AddHookType and MakeCollection need, so it runs
        // first; the type is registered before the collection is made from that register.
        void SetUp() override
        {
            DispatchTest::SetUp();
            m_Hook = &Hook("A");
            m_Type = AddHookType(m_Hook);
            m_Collection = MakeCollection("main");
        }

        // Make has already run InitInstance and cleared the events; this sets the flag in the
        // record as well, since the deletion cycles skip final for an instance that was not
        // initialized.
        HInstance MakeLive(const char* id)
        {
            HInstance instance = Make(id, MakePrototype({m_Type}));
            Record(instance)->m_Initialized = 1;
            return instance;
        }

        // Keeps the order of the matching events. compare() clamps its length to the event, so an
        // event shorter than the prefix is just no match; "add" picks "add A /waiting" and leaves
        // out "post A".
        std::vector<std::string> Only(const char* prefix)
        {
            std::vector<std::string> out;
            for (const std::string& event : Events())
            {
                if (event.compare(0, strlen(prefix), prefix) == 0)
                    out.push_back(event);
            }
            return out;
        }
    };

    // Covers the order inside Init, which carries on after a failed component: the failure shows
    // in its return value, while the child is still added and still gets its message.
    TEST_F(Deletion, InitSetsWorldsInitializesInIndexOrderAddsAndDeliversMessages)
    {
        HInstance root = Make("/root", MakePrototype({m_Type}));
        HInstance child = Make("/child", MakePrototype({m_Type}));
        Record(root)->m_Transform.m_Translation = qeVMath::Vector3(3.0f, 0.0f, 0.0f);
        Record(child)->m_Transform.m_Translation = qeVMath::Vector3(1.0f, 0.0f, 0.0f);
        ASSERT_EQ(RESULT_OK, SetParent(child, root));
        // The post happens while the root initializes, before the child's own init, so the
        // expected list shows that Init holds the message back until both instances are
        // initialized and added.
        m_Hook->m_OnInit = [&](const InitComponentParams* params) {
            if (params->m_Instance == root)
                Post("/child", 0, "hello");
            return params->m_Instance == child ? RESULT_UNKNOWN_ERROR : RESULT_OK;
        };
        Events().clear();
        EXPECT_FALSE(Init(m_Collection));   // the child's init failed, the rest went on
        EXPECT_EQ((std::vector<std::string>{"init A /root", "init A /child", "add A /root", "add A /child", "message A /child hello"}),
                  Events());
        EXPECT_TRUE(IsCollectionInitialized(Record()));
        EXPECT_TRUE(Record(root)->m_Initialized && Record(child)->m_Initialized);
        // The child is at 1 in its parent's space and the root at 3, so 3 + 1 = 4. No update has
        // run, so Init itself must have computed the world transforms.
        EXPECT_EQ(4.0f, Record()->m_WorldTransforms[Record(child)->m_Index].m_Col[3].x);
        EXPECT_FALSE(Record(root)->m_ToBeInitialized);

        // Twice: a warning for every instance, and the components again.
        m_Hook->m_OnInit = nullptr;
        ClearLog();
        Events().clear();
        EXPECT_TRUE(Init(m_Collection));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "Instance '/root' is initialized twice, this may lead to undefined behaviour."));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "Instance '/child' is initialized twice, this may lead to undefined behaviour."));
        EXPECT_EQ(2u, Only("init").size());

        EXPECT_TRUE(Final(m_Collection));
        EXPECT_EQ(2u, Only("final").size());
        EXPECT_FALSE(IsCollectionInitialized(Record()));
        // Adding 0x10000 leaves the low 16 bits of the handle as they are and changes the part
        // above them; such a handle is refused.
        EXPECT_FALSE(Init(m_Collection + 0x10000));
        EXPECT_FALSE(Final(m_Collection + 0x10000));
    }

    TEST_F(Deletion, InitAndFinalAreRefusedDuringTheUpdate)
    {
        // Both start true, so a false afterwards proves that the hook ran and that the call was
        // refused.
        bool init = true;
        bool final = true;
        m_Hook->m_OnUpdate = [&](const UpdateComponentsParams*, UpdateComponentsResult*) {
            init = Init(m_Collection);
            final = Final(m_Collection);
            return RESULT_OK;
        };
        UpdateContext context;
        EXPECT_TRUE(Update(m_Collection, &context));
        EXPECT_FALSE(init);
        EXPECT_FALSE(final);
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Initializing instances during Update(.) is not permitted"));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Finalizing instances during Update(.) is not permitted"));
    }

    // Both instances are queued by hand before Init, which adds them itself; the queue must then
    // be empty, or the next update would add them a second time.
    TEST_F(Deletion, AnInstanceWaitingToBeAddedIsAddedOnceByInitAndLeavesNoStaleEntry)
    {
        HInstance waiting = Make("/waiting", MakePrototype({m_Type}));
        HInstance other = Make("/other", MakePrototype({m_Type}));
        AddToUpdate(Record(), Record(other));
        AddToUpdate(Record(), Record(waiting));
        Events().clear();
        EXPECT_TRUE(Init(m_Collection));
        EXPECT_EQ(1u, Only("add A /waiting").size());
        EXPECT_EQ(0u, GetInstancesToAddCount(m_Collection));

        // Deleting it and reusing its index must not leave the list pointing at it.
        Delete(m_Collection, waiting, false);
        // Delete only marks; the instance goes, and its index becomes free, in this call.
        EXPECT_TRUE(PostUpdate(m_Collection));
        Make("/reused", MakePrototype({m_Type}));
        Events().clear();
        UpdateContext context;
        // An entry left in the queue would show here as an "add" line for the reused index.
        EXPECT_TRUE(Update(m_Collection, &context));
        EXPECT_TRUE(Only("add").empty());
    }

    // Four delete calls leave one mark: the repeat, the altered collection handle and the zero
    // instance are ignored.
    TEST_F(Deletion, MarksAreTakenOnceAndADeletedParentLeavesItsChildrenToItsParent)
    {
        HInstance top = MakeLive("/top");
        HInstance middle = MakeLive("/middle");
        HInstance bottom = MakeLive("/bottom");
        ASSERT_EQ(RESULT_OK, SetParent(middle, top));
        ASSERT_EQ(RESULT_OK, SetParent(bottom, middle));
        Delete(m_Collection, middle, false);
        Delete(m_Collection, middle, false);
        Delete(m_Collection + 0x10000, top, false);
        Delete(m_Collection, 0, false);
        EXPECT_EQ(1u, GetInstancesToDeleteCount(m_Collection));
        EXPECT_TRUE(IsInstanceAlive(middle));

        Events().clear();
        EXPECT_TRUE(PostUpdate(m_Collection));
        EXPECT_FALSE(IsInstanceAlive(middle));
        // Bottom was at depth 2 under top and middle; with middle gone it hangs from top at depth
        // 1.
        EXPECT_EQ(top, GetParent(bottom));
        EXPECT_EQ(1u, GetDepth(bottom));
        EXPECT_EQ(0u, GetInstancesToDeleteCount(m_Collection));
        // The components' own post-update pass comes before the deletion cycle.
        EXPECT_EQ((std::vector<std::string>{"post A", "final A /middle", "destroy A /middle"}), Events());
    }

    // The marked instances are finalized as one batch, then messages are dispatched, then the
    // batch is destroyed. That order lets a message posted from a final reach an instance whose
    // own final has already run.
    TEST_F(Deletion, ARecursiveDeleteFinalizesTheWholeSubtreeBeforeDeletingAndDeliversTheirMessages)
    {
        HInstance parent = MakeLive("/parent");
        HInstance first = MakeLive("/first");
        HInstance second = MakeLive("/second");
        ASSERT_EQ(RESULT_OK, SetParent(first, parent));
        ASSERT_EQ(RESULT_OK, SetParent(second, parent));
        HInstance bystander = MakeLive("/bystander");
        // Each final tells the others goodbye.
        m_Hook->m_OnFinal = [&](const FinalComponentParams* params) {
            if (params->m_Instance == first)
                Post("/second", 0, "goodbye");
            if (params->m_Instance == parent)
                Post("/first", 0, "goodbye");
            return RESULT_OK;
        };
        Delete(m_Collection, parent, true);
        EXPECT_EQ(3u, GetInstancesToDeleteCount(m_Collection));
        // Children first (newest child first), then the parent.
        EXPECT_EQ(Record(second)->m_Index, Record()->m_InstancesToDeleteHead);
        EXPECT_EQ(Record(parent)->m_Index, Record()->m_InstancesToDeleteTail);

        Events().clear();
        EXPECT_TRUE(PostUpdate(m_Collection));
        EXPECT_EQ((std::vector<std::string>{"post A", "final A /second", "final A /first", "final A /parent",
                                            "message A /second goodbye", "message A /first goodbye",
                                            "destroy A /second", "destroy A /first", "destroy A /parent"}),
                  Events());
        EXPECT_TRUE(IsInstanceAlive(bystander));
        EXPECT_EQ(1u, GetInstanceCount(m_Collection));
        // The bystander is finalized at tear-down, after the locals the hook reads are gone.
        m_Hook->m_OnFinal = nullptr;
    }

    // A mark made inside a final is too late for the running batch, so second is finalized only
    // after first is destroyed.
    TEST_F(Deletion, AFinalThatDeletesAnotherInstanceRunsASecondCycle)
    {
        HInstance first = MakeLive("/first");
        HInstance second = MakeLive("/second");
        m_Hook->m_OnFinal = [&](const FinalComponentParams* params) {
            if (params->m_Instance == first)
                Delete(m_Collection, second, false);
            return RESULT_OK;
        };
        Delete(m_Collection, first, false);
        Events().clear();
        EXPECT_TRUE(PostUpdate(m_Collection));
        EXPECT_EQ((std::vector<std::string>{"post A", "final A /first", "destroy A /first", "final A /second", "destroy A /second"}),
                  Events());
        EXPECT_EQ(0u, GetInstanceCount(m_Collection));
        EXPECT_FALSE(Logged(qeLog::SEVERITY_WARNING, "Creation/deletion cycles"));
    }

    // Cycle 1 finalizes gen0 and spawns gen1, and so on to cycle 10, which finalizes gen9 and
    // spawns gen10. The limit then leaves gen10 alive and marked, hence ten spawned and one in
    // each count.
    TEST_F(Deletion, EndlessCyclesStopAfterTenAndTheRestWaitsForTheNextPostUpdate)
    {
        // Every final spawns a successor and marks it.
        int spawned = 0;
        m_Hook->m_OnFinal = [&](const FinalComponentParams*) {
            std::string id = "/gen" + std::to_string(++spawned);
            // MakeLive clears the event list, even from inside this hook, so this test counts
            // spawns instead of reading events.
            HInstance next = MakeLive(id.c_str());
            Delete(m_Collection, next, false);
            return RESULT_OK;
        };
        Delete(m_Collection, MakeLive("/gen0"), false);
        EXPECT_TRUE(PostUpdate(m_Collection));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "Creation/deletion cycles encountered, postponing to next frame to avoid infinite hang."))
            << AllLines();
        EXPECT_EQ(10, spawned);
        EXPECT_EQ(1u, GetInstancesToDeleteCount(m_Collection));
        EXPECT_EQ(1u, GetInstanceCount(m_Collection));

        m_Hook->m_OnFinal = nullptr;
        EXPECT_TRUE(PostUpdate(m_Collection));
        EXPECT_EQ(0u, GetInstanceCount(m_Collection));
    }

    // A failed final changes only the return value: the instance is destroyed all the same. The
    // fresh instance skips final but not destroy, because its component was created.
    TEST_F(Deletion, FailedFinalsTurnThePostUpdateFalseAndUninitializedInstancesAreNotFinalized)
    {
        HInstance live = MakeLive("/live");
        HInstance fresh = Make("/fresh", MakePrototype({m_Type}), false);
        m_Hook->m_OnFinal = [](const FinalComponentParams*) { return RESULT_UNKNOWN_ERROR; };
        Delete(m_Collection, live, false);
        Delete(m_Collection, fresh, false);
        Events().clear();
        EXPECT_FALSE(PostUpdate(m_Collection));
        EXPECT_EQ((std::vector<std::string>{"final A /live"}), Only("final"));
        EXPECT_EQ(2u, Only("destroy").size());
        EXPECT_FALSE(Logged(qeLog::SEVERITY_WARNING, "finalized without being initialized"));
    }

    // A mark does not cut an instance off: it is still reachable by path until the post-update
    // removes it.
    TEST_F(Deletion, AMarkedInstanceStillGetsMessagesAndLeavesTheFocusStackWhenDeleted)
    {
        HInstance a = MakeLive("/a");
        HInstance b = MakeLive("/b");
        AcquireInputFocus(m_Collection, a);
        AcquireInputFocus(m_Collection, b);
        Delete(m_Collection, a, false);
        ASSERT_EQ(qeMessage::RESULT_OK, Post("/a", 0, "still_here"));
        Events().clear();
        EXPECT_TRUE(DispatchMessages(Record()));
        EXPECT_EQ((std::vector<std::string>{"message A /a still_here"}), Events());

        EXPECT_TRUE(PostUpdate(m_Collection));
        ASSERT_EQ(1u, GetInputFocusCount(m_Collection));
        EXPECT_EQ(b, Record()->m_InputFocusStack[0]);
    }

    // a is a child of c, yet the marks follow the index, not the tree: a, b, c.
    TEST_F(Deletion, DeleteAllMarksEveryInstanceInIndexOrder)
    {
        HInstance a = MakeLive("/a");
        HInstance b = MakeLive("/b");
        HInstance c = MakeLive("/c");
        ASSERT_EQ(RESULT_OK, SetParent(a, c));
        DeleteAll(m_Collection);
        DeleteAll(m_Collection + 0x10000);
        EXPECT_EQ(3u, GetInstancesToDeleteCount(m_Collection));
        EXPECT_EQ(Record(a)->m_Index, Record()->m_InstancesToDeleteHead);
        EXPECT_EQ(Record(b)->m_Index, Record(a)->m_NextToDelete);
        Events().clear();
        EXPECT_TRUE(PostUpdate(m_Collection));
        EXPECT_EQ((std::vector<std::string>{"final A /a", "final A /b", "final A /c"}), Only("final"));
        EXPECT_EQ(0u, GetInstanceCount(m_Collection));
    }

    // A model's bone tree: bones are marked children first; an object a
    // script parented to a bone, and everything under it, stays.
    TEST_F(Deletion, DeleteBoneInstancesMarksOnlyTheBoneTreeDepthFirst)
    {
        HInstance model = MakeLive("/model");
        HInstance root = MakeLive("/root");
        HInstance arm = MakeLive("/arm");
        HInstance hand = MakeLive("/hand");
        HInstance sword = MakeLive("/sword");
        HInstance gem = MakeLive("/gem");
        ASSERT_EQ(RESULT_OK, SetParent(root, model));
        ASSERT_EQ(RESULT_OK, SetParent(arm, root));
        ASSERT_EQ(RESULT_OK, SetParent(hand, arm));
        ASSERT_EQ(RESULT_OK, SetParent(sword, arm));
        ASSERT_EQ(RESULT_OK, SetParent(gem, sword));
        SetBone(root, true);
        SetBone(arm, true);
        SetBone(hand, true);
        SetBone(gem, true);   // under a non-bone: skipped with its parent

        DeleteBoneInstances(model);
        DeleteBoneInstances(model);   // marks are taken once
        DeleteBoneInstances(0);
        // These are hand, arm and root. gem is a bone too, but the walk stops at sword and does
        // not get to it.
        EXPECT_EQ(3u, GetInstancesToDeleteCount(m_Collection));
        EXPECT_EQ(Record(hand)->m_Index, Record()->m_InstancesToDeleteHead);
        EXPECT_EQ(Record(arm)->m_Index, Record(hand)->m_NextToDelete);
        EXPECT_EQ(Record(root)->m_Index, Record(arm)->m_NextToDelete);

        EXPECT_TRUE(PostUpdate(m_Collection));
        EXPECT_FALSE(IsInstanceAlive(root));
        EXPECT_FALSE(IsInstanceAlive(hand));
        EXPECT_TRUE(IsInstanceAlive(model));
        EXPECT_TRUE(IsInstanceAlive(sword));
        EXPECT_TRUE(IsInstanceAlive(gem));
        // Deleting arm moves sword to root, and deleting root moves it on to model.
        EXPECT_EQ(model, GetParent(sword));
    }

    // Each instance is finalized and destroyed once, although the final of a asks for b to be
    // deleted while the collection is going down; the request does not give b a second final.
    TEST_F(Deletion, ACollectionBeingDeletedTakesNoMarks)
    {
        HInstance a = MakeLive("/a");
        HInstance b = MakeLive("/b");
        // A final callback run by the collection's deletion marks another instance.
        m_Hook->m_OnFinal = [&](const FinalComponentParams* params) {
            if (params->m_Instance == a)
                Delete(m_Collection, b, false);
            return RESULT_OK;
        };
        Events().clear();
        DeleteCollection(m_Collection);
        EXPECT_EQ(2u, Only("final").size());
        EXPECT_EQ(2u, Only("destroy").size());
        // The handle died with the collection; zero keeps the fixture's helpers off it.
        m_Collection = 0;
    }
}
