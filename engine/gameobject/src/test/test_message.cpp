// Message dispatch: delivery by path and fragment, the failures it logs, the
// bounded rounds, and the built-in messages ("set_parent" with and without
// keeping the world transform, the input focus pair), including bad input.
#include "test_dispatch.h"

#include <math.h>

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;

    // An alias, so that these tests run on the plain DispatchTest fixture under a suite name of
    // their own, apart from SetParentMessages below, which adds a set-up.
    typedef DispatchTest Messages;

    // The post that must fail is queued ahead of the good one, so the delivery to /a shows that
    // the round goes on after a failure. The result is still false: one undeliverable message is
    // enough for that.
    TEST_F(Messages, AMissingReceiverIsLoggedWithItsSenderAndTheRestIsStillDelivered)
    {
        HookType& a = Hook("A");
        uint32_t ta = AddHookType(&a);
        m_Collection = MakeCollection("main");
        Make("/a", MakePrototype({ta}));

        ASSERT_EQ(qeMessage::RESULT_OK, Post("/nobody", 0, "ping"));
        ASSERT_EQ(qeMessage::RESULT_OK, Post("/a", 0, "ping"));
        // Drops what creating /a recorded, so that the comparison at the end holds deliveries
        // only.
        Events().clear();
        EXPECT_FALSE(DispatchMessages(Record()));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR,
                           "Instance '/nobody' could not be found when dispatching message 'ping' sent from main:/sender#script"))
            << AllLines();
        EXPECT_EQ((std::vector<std::string>{"message A /a ping"}), Events());
    }

    // Where the engine keeps no text of a name (the release engine keeps
    // none), the error of a post that finds no receiver shows its hash in
    // hex, receiver, message and sender alike, so that the post can be told.
    TEST_F(Messages, AMissingReceiverNamedWithoutTextIsLoggedInHex)
    {
        HookType& a = Hook("A");
        uint32_t ta = AddHookType(&a);
        m_Collection = MakeCollection("main");
        Make("/a", MakePrototype({ta}));
        const Unnamed nobody = Unrecorded("/hex_nobody");
        const Unnamed part = Unrecorded("hex_part");
        const Unnamed id = Unrecorded("hex_ping");
        const Unnamed sender_path = Unrecorded("/hex_sender");
        // The shared tail of both expected lines. The collection name still shows as text; only
        // the sender's path and fragment, whose texts were never recorded, turn to hex.
        const std::string sent = "' sent from main:" + sender_path.m_Hex + "#" + part.m_Hex;
        struct Case
        {
            uint64_t    m_Path;
            std::string m_Line;
        };
        // Two different lookups fail here: no object at the path, then an object that exists but
        // has no component for the fragment. The path "/a" is hashed from text, so the second line
        // mixes a readable path with a hex fragment.
        const Case cases[] = {
            {nobody.m_Hash, "Instance '" + nobody.m_Hex + "' could not be found when dispatching message '" + id.m_Hex + sent},
            {qeHashString64("/a"), "Component '/a#" + part.m_Hex + "' could not be found when dispatching message '" + id.m_Hex + sent},
        };
        for (const Case& test : cases)
        {
            SCOPED_TRACE(test.m_Line);
            qeMessage::URL sender;
            qeMessage::ClearURL(&sender);
            sender.m_Socket = GetCollectionSocket(m_Collection);
            sender.m_Path = sender_path.m_Hash;
            sender.m_Fragment = part.m_Hash;
            // Starting from the sender gives the receiver the same socket and the same unknown
            // fragment. Only the path differs per case, and with "/a" it is this inherited
            // fragment that cannot be found.
            qeMessage::URL receiver = sender;
            receiver.m_Path = test.m_Path;
            // Without this, a line logged for an earlier case could satisfy the check of a later
            // one.
            ClearLog();
            ASSERT_EQ(qeMessage::RESULT_OK, qeMessage::Post(&sender, &receiver, id.m_Hash, 0, 0, 0, 0, 0, 0));
            EXPECT_FALSE(DispatchMessages(Record()));
            EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, test.m_Line)) << AllLines();
        }
    }

    // Components are addressed as c0, c1, c2 by their position in the prototype, so c1 is B, which
    // has no message callback. A post to the whole object skips B silently. A post that names B
    // logs a warning but still counts as dispatched, while a fragment that matches nothing makes
    // the result false.
    TEST_F(Messages, FragmentsNameOneComponentAndZeroReachesEveryHandler)
    {
        HookType& a = Hook("A");
        HookType& b = Hook("B");
        HookType& c = Hook("C");
        uint32_t ta = AddHookType(&a);
        uint32_t tb = AddHookType(&b, HOOK_PASSES);          // no on-message callback
        uint32_t tc = AddHookType(&c, HOOK_ALL, false);      // no user data
        m_Collection = MakeCollection("main");
        Make("/a", MakePrototype({ta, tb, tc}));

        struct Case
        {
            const char*              m_Fragment;
            bool                     m_Result;
            std::vector<std::string> m_Events;
            qeLog::Severity          m_Severity;
            // Zero means that no log line is looked for; m_Severity is then not read, and its
            // value in such a case is a filler.
            const char*              m_Line;
        };
        const Case cases[] = {
            {0, true, {"message A /a ping", "message C /a ping"}, qeLog::SEVERITY_DEBUG, 0},
            {"c2", true, {"message C /a ping"}, qeLog::SEVERITY_DEBUG, 0},
            {"c1", true, {}, qeLog::SEVERITY_WARNING, "Component type is missing OnMessage function"},
            {"nope", false, {}, qeLog::SEVERITY_ERROR,
             "Component '/a#nope' could not be found when dispatching message 'ping' sent from main:/sender#script"},
        };
        // The hash is not used here. The expected line shows the fragment as text, which needs the
        // text behind the hash to be known to the engine.
        qeHashString64("nope");
        for (const Case& test : cases)
        {
            SCOPED_TRACE(test.m_Fragment ? test.m_Fragment : "0");
            ClearLog();
            Events().clear();
            ASSERT_EQ(qeMessage::RESULT_OK, Post("/a", test.m_Fragment, "ping"));
            EXPECT_EQ(test.m_Result, DispatchMessages(Record()));
            EXPECT_EQ(test.m_Events, Events());
            if (test.m_Line)
            {
                EXPECT_TRUE(Logged(test.m_Severity, test.m_Line)) << AllLines();
            }
        }
    }

    // The same type sits in the prototype twice, so one post to the whole object runs the handler
    // twice. The first run fails and the second succeeds: the error must neither stop the second
    // delivery nor be overwritten by its success.
    TEST_F(Messages, AFailingHandlerTurnsTheResultFalseAndTheUserDataWordIsPassed)
    {
        HookType& a = Hook("A");
        uint32_t ta = AddHookType(&a);
        m_Collection = MakeCollection("main");
        Make("/a", MakePrototype({ta, ta}));
        std::vector<uintptr_t> words;
        a.m_OnMessage = [&](const ComponentMessageParams* params) {
            words.push_back(*params->m_UserData);
            // The world that the callback receives is read back as the TestType of the handler's
            // own type; comparing the names catches a world passed from another type.
            EXPECT_EQ(a.m_Name, ((TestType*)params->m_World)->m_Name);
            // The word is pushed before this test, so a size of 1 means the first call: that one
            // fails, the second returns OK.
            return words.size() == 1 ? RESULT_UNKNOWN_ERROR : RESULT_OK;
        };
        ASSERT_EQ(qeMessage::RESULT_OK, Post("/a", 0, "ping"));
        EXPECT_FALSE(DispatchMessages(Record()));
        // Both components got it, each with its own word.
        EXPECT_EQ((std::vector<uintptr_t>{0x11, 0x21}), words);
    }

    // The handler posts to its own object on each call, so a dispatch that ran until the queue was
    // empty would never return. Each round delivers one message and queues the next, which makes
    // the number of calls equal to the number of rounds: 10 for a dispatch.
    TEST_F(Messages, RoundsAreBoundedAndTheRestWaitsForTheNextDispatch)
    {
        HookType& a = Hook("A");
        uint32_t ta = AddHookType(&a);
        m_Collection = MakeCollection("main");
        Make("/a", MakePrototype({ta}));
        int calls = 0;
        a.m_OnMessage = [&](const ComponentMessageParams*) {
            ++calls;
            EXPECT_EQ(qeMessage::RESULT_OK, Post("/a", 0, "again"));
            return RESULT_OK;
        };
        ASSERT_EQ(qeMessage::RESULT_OK, Post("/a", 0, "again"));
        EXPECT_TRUE(DispatchMessages(Record()));
        EXPECT_EQ(10, calls);
        // By now 11 messages were posted, one by the test and 10 by the handler, and 10 were
        // delivered. The last one stays queued, and reaching the bound is not a failure.
        EXPECT_TRUE(qeMessage::HasPendingMessages(GetCollectionSocket(m_Collection)));
        EXPECT_TRUE(DispatchMessages(Record()));
        EXPECT_EQ(20, calls);
        // With the callback gone nothing posts again, so the next dispatch delivers the one
        // message left and ends with an empty queue.
        a.m_OnMessage = nullptr;
        EXPECT_TRUE(DispatchMessages(Record()));
        EXPECT_FALSE(qeMessage::HasPendingMessages(GetCollectionSocket(m_Collection)));
    }

    // The message for the collection's own socket is posted first, yet the one for the frame
    // socket must arrive first, because that socket comes first in the array. The order holds
    // between sockets whatever the order of posting.
    TEST_F(Messages, CollectionSocketsAreDispatchedInListOrderAndStaleHandlesFail)
    {
        HookType& a = Hook("A");
        uint32_t ta = AddHookType(&a);
        m_Collection = MakeCollection("main");
        Make("/a", MakePrototype({ta}));
        uint64_t frame = GetCollectionFrameSocket(m_Collection);
        uint64_t socket = GetCollectionSocket(m_Collection);
        ASSERT_EQ(qeMessage::RESULT_OK, Post("/a", 0, "to_component"));
        // The last argument picks the socket to post to, here the frame socket. The path is the
        // same, so both messages reach the same component.
        ASSERT_EQ(qeMessage::RESULT_OK, Post("/a", 0, "to_frame", 0, 0, 0, frame));
        Events().clear();
        const uint64_t sockets[] = {frame, socket};
        EXPECT_TRUE(DispatchCollectionMessages(m_Collection, sockets, 2));
        EXPECT_EQ((std::vector<std::string>{"message A /a to_frame", "message A /a to_component"}), Events());

        // Adding 0x10000 leaves the low 16 bits of the handle as they are and changes the part
        // above them. Such a handle must be refused, even though the collection it was made from
        // is alive.
        HCollection stale = m_Collection + 0x10000;
        EXPECT_FALSE(DispatchCollectionMessages(stale, sockets, 2));
        // A null socket array counts as nothing to dispatch and succeeds, although the count says
        // 2.
        EXPECT_TRUE(DispatchCollectionMessages(m_Collection, 0, 2));
    }

    // ------------------------------------------------------------------ set_parent

    class SetParentMessages : public DispatchTest
    {
    protected:
        HInstance m_Parent = 0;
        HInstance m_Child = 0;

        // Both objects start as roots: the parent at x = 10 with scale 2, the child at x = 12 with
        // scale 1. The parent's offset and scale are both non-trivial, so keeping the world
        // transform and keeping the local one give different numbers, and a test can tell which of
        // them happened.
        void SetUp() override
        {
            DispatchTest::SetUp();
            m_Collection = MakeCollection("main");
            m_Parent = Make("/p");
            m_Child = Make("/c");
            Record(m_Parent)->m_Transform.m_Translation = qeVMath::Vector3(10.0f, 0.0f, 0.0f);
            Record(m_Parent)->m_Transform.m_Scale = qeVMath::Vector3(2.0f);
            Record(m_Child)->m_Transform.m_Translation = qeVMath::Vector3(12.0f, 0.0f, 0.0f);
            // Brings the stored world transforms in line with the locals written just above; a
            // post that keeps the world placement depends on them being current.
            UpdateTransforms(Record());
        }

        // World transforms are stored in the collection by the instance's index, not in the
        // instance record. The reference points into that array, so a later transform update shows
        // through it.
        const qeVMath::Matrix4& World(HInstance instance)
        {
            return Record()->m_WorldTransforms[Record(instance)->m_Index];
        }
    };

    // The last argument of PostSetParent asks for the world transform to be kept. The child then
    // needs a new local one: (12 - 10) / 2 = 1 for the position and 1 / 2 = 0.5 for the scale.
    TEST_F(SetParentMessages, KeepingTheWorldTransformTurnsItIntoALocalOneUnderTheParent)
    {
        ASSERT_EQ(qeMessage::RESULT_OK, PostSetParent("/c", "/p", 1));
        EXPECT_TRUE(DispatchMessages(Record()));
        EXPECT_EQ(m_Parent, GetParent(m_Child));
        const qeVMath::Transform& local = Record(m_Child)->m_Transform;
        EXPECT_TRUE(Near(1.0f, local.m_Translation.x) && Near(0.0f, local.m_Translation.y) && Near(0.0f, local.m_Translation.z));
        EXPECT_TRUE(Near(0.5f, local.m_Scale.x) && Near(0.5f, local.m_Scale.y) && Near(0.5f, local.m_Scale.z));

        // The way back: computing the world from the new local must give the old placement, 10 + 2
        // * 1 = 12, with scale 2 * 0.5 = 1. Column 3 holds the translation, and with no rotation
        // the x of column 0 is the x scale.
        UpdateTransforms(Record());
        EXPECT_TRUE(Near(12.0f, World(m_Child).m_Col[3].x));
        EXPECT_TRUE(Near(1.0f, World(m_Child).m_Col[0].x));
    }

    // With the flag at 0 the local values 12 and 1 are not touched but are now read relative to
    // the parent, so the object moves in the world: 10 + 2 * 12 = 34.
    TEST_F(SetParentMessages, WithoutKeepingTheLocalTransformStaysAndTheWorldFollowsAtOnce)
    {
        ASSERT_EQ(qeMessage::RESULT_OK, PostSetParent("/c", "/p", 0));
        EXPECT_TRUE(DispatchMessages(Record()));
        EXPECT_EQ(m_Parent, GetParent(m_Child));
        EXPECT_TRUE(Near(12.0f, Record(m_Child)->m_Transform.m_Translation.x));
        EXPECT_TRUE(Near(1.0f, Record(m_Child)->m_Transform.m_Scale.x));
        // Recomputed by the message itself, before any transform update.
        EXPECT_TRUE(Near(34.0f, World(m_Child).m_Col[3].x));
        EXPECT_TRUE(Near(2.0f, World(m_Child).m_Col[0].x));
    }

    // An id that names no object is treated like a request for no parent: the child leaves the
    // parent it had, with a warning, and the dispatch still succeeds. The child is put under /p
    // first, so that becoming a root is a visible change.
    TEST_F(SetParentMessages, AnUnknownParentMakesTheReceiverARoot)
    {
        ASSERT_EQ(RESULT_OK, SetParent(m_Child, m_Parent));
        UpdateTransforms(Record());
        // Only the text matters here, not the returned hash: the warning below prints the id as
        // text, which needs that text to be known.
        qeHashString64("/ghost");
        ASSERT_EQ(qeMessage::RESULT_OK, PostSetParent("/c", "/ghost", 1));
        EXPECT_TRUE(DispatchMessages(Record()));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "Could not find parent instance with id '/ghost'.")) << AllLines();
        EXPECT_EQ(0u, GetParent(m_Child));
        EXPECT_EQ(0u, GetDepth(m_Child));
        // It kept its world placement: (10 + 2 * 12, 0, 0) with scale 2.
        EXPECT_TRUE(Near(34.0f, Record(m_Child)->m_Transform.m_Translation.x));
        EXPECT_TRUE(Near(2.0f, Record(m_Child)->m_Transform.m_Scale.x));
    }

    // With /c already under /p, putting /p under /c would close a loop. The refusal shows in two
    // log lines, an error about the tree and a warning with both ids and the result code, but the
    // message itself counts as dispatched, so the result stays true.
    TEST_F(SetParentMessages, ACycleIsRefusedWithTheWarningAndChangesNothing)
    {
        ASSERT_EQ(RESULT_OK, SetParent(m_Child, m_Parent));
        UpdateTransforms(Record());
        qeVMath::Transform before = Record(m_Parent)->m_Transform;
        ASSERT_EQ(qeMessage::RESULT_OK, PostSetParent("/p", "/c", 1));
        EXPECT_TRUE(DispatchMessages(Record()));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "Unable to set parent to child. Child is present in tree above parent. Unsupported"));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "Error when setting parent of '/p' to '/c', error: -7.")) << AllLines();
        EXPECT_EQ(0u, GetParent(m_Parent));
        EXPECT_EQ(m_Parent, GetParent(m_Child));
        // Compared exactly, not with Near: a refused request must not have written the transform
        // at all, not even with a value that is nearly the same.
        EXPECT_EQ(before.m_Translation.x, Record(m_Parent)->m_Transform.m_Translation.x);

        // Its own parent: the same refusal.
        ClearLog();
        // The flag is 0 this time, so the refusal is seen with and without keeping the world
        // transform.
        ASSERT_EQ(qeMessage::RESULT_OK, PostSetParent("/p", "/p", 0));
        EXPECT_TRUE(DispatchMessages(Record()));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "Error when setting parent of '/p' to '/p', error: -7.")) << AllLines();
    }

    // A newly attached child goes to the front of its parent's list, so attaching /c and then /o
    // leaves /o first. Posting the parent that /c already has must bring /c to the front again and
    // leave its transform alone.
    TEST_F(SetParentMessages, TheCurrentParentOnlyMovesTheReceiverToTheFrontOfTheChildren)
    {
        HInstance other = Make("/o");
        ASSERT_EQ(RESULT_OK, SetParent(m_Child, m_Parent));
        ASSERT_EQ(RESULT_OK, SetParent(other, m_Parent));
        UpdateTransforms(Record());
        // Confirms the starting order; if /c were in front already, the check after the dispatch
        // would prove nothing.
        ASSERT_EQ(Record(other)->m_Index, Record(m_Parent)->m_FirstChildIndex);
        ASSERT_EQ(qeMessage::RESULT_OK, PostSetParent("/c", "/p", 1));
        EXPECT_TRUE(DispatchMessages(Record()));
        EXPECT_EQ(Record(m_Child)->m_Index, Record(m_Parent)->m_FirstChildIndex);
        // Exact values again: the local transform is expected to be left as it was, without
        // rounding from a trip through the world transform.
        EXPECT_EQ(12.0f, Record(m_Child)->m_Transform.m_Translation.x);
        EXPECT_EQ(1.0f, Record(m_Child)->m_Transform.m_Scale.x);
    }

    TEST_F(SetParentMessages, ALaterMessageOfTheSameRoundSeesTheWorldThatAnEarlierOneMade)
    {
        // /d is a child of /c at local (1, 0, 0): world (13, 0, 0).
        HInstance grandchild = Make("/d");
        Record(grandchild)->m_Transform.m_Translation = qeVMath::Vector3(1.0f, 0.0f, 0.0f);
        ASSERT_EQ(RESULT_OK, SetParent(grandchild, m_Child));
        UpdateTransforms(Record());
        // /c goes under /p keeping its local transform, so /d is now at
        // 10 + 2 * (12 + 1) = 36; then /d leaves keeping that world position.
        ASSERT_EQ(qeMessage::RESULT_OK, PostSetParent("/c", "/p", 0));
        // A parent path of 0 asks for no parent. Both posts are queued before the dispatch, so no
        // transform update runs between them from the outside. If the first message refreshed only
        // /c and not the objects below it, /d would leave with its old world position 13 and scale
        // 1.
        ASSERT_EQ(qeMessage::RESULT_OK, PostSetParent("/d", 0, 1));
        EXPECT_TRUE(DispatchMessages(Record()));
        EXPECT_EQ(0u, GetParent(grandchild));
        EXPECT_TRUE(Near(36.0f, Record(grandchild)->m_Transform.m_Translation.x)) << Record(grandchild)->m_Transform.m_Translation.x;
        EXPECT_TRUE(Near(2.0f, Record(grandchild)->m_Transform.m_Scale.x));
    }

    // A parent scale of 0 leaves no local transform that could reproduce the child's world
    // placement. The parenting is still done, the local transform stays as it was, and a warning
    // tells that the placement was not kept.
    TEST_F(SetParentMessages, AParentThatCannotBeInvertedKeepsTheLocalTransform)
    {
        Record(m_Parent)->m_Transform.m_Scale = qeVMath::Vector3(0.0f);
        // The parent's stored world transform must already carry the zero scale when the message
        // is handled.
        UpdateTransforms(Record());
        ASSERT_EQ(qeMessage::RESULT_OK, PostSetParent("/c", "/p", 1));
        EXPECT_TRUE(DispatchMessages(Record()));
        EXPECT_EQ(m_Parent, GetParent(m_Child));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "The world transform of '/c' can not be kept under '/p'")) << AllLines();
        const qeVMath::Transform& local = Record(m_Child)->m_Transform;
        EXPECT_EQ(12.0f, local.m_Translation.x);
        EXPECT_EQ(1.0f, local.m_Scale.x);
        // Dividing by the zero scale would leave infinities or NaN here; the untouched local gives
        // 10 + 0 * 12 = 10.
        EXPECT_TRUE(isfinite(World(m_Child).m_Col[3].x));
    }

    // Two ways for a message to be called "set_parent" without being a valid one. With the real
    // descriptor and too few bytes it is an error, and the payload is not used. With another
    // descriptor it is not the built-in message at all.
    TEST_F(SetParentMessages, AShortPayloadIsRefusedAndALookAlikeDescriptorIsAnOrdinaryMessage)
    {
        uint32_t short_payload = 1;
        ASSERT_EQ(qeMessage::RESULT_OK,
                  Post("/c", 0, "set_parent", qeGameObjectYDF::SetParent::m_YDFDescriptor, &short_payload, sizeof(short_payload)));
        EXPECT_FALSE(DispatchMessages(Record()));
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "The message 'set_parent' to '/c' has a payload of 4 bytes where 16 are expected."))
            << AllLines();
        EXPECT_EQ(0u, GetParent(m_Child));

        // A description of the same name that is not the game-object schema's.
        qeYDF::MessageDescriptor look_alike = *qeGameObjectYDF::SetParent::m_YDFDescriptor;
        qeGameObjectYDF::SetParent data = {qeHashString64("/p"), 1};
        // The copy has the same contents but another address, and the payload is complete and
        // names a real parent. That /c stays a root shows that neither the name nor a matching
        // description makes a message the built-in one.
        ASSERT_EQ(qeMessage::RESULT_OK, Post("/c", 0, "set_parent", &look_alike, &data, sizeof(data)));
        // As an ordinary message it goes to the components of /c, which was made without a
        // prototype; having nobody to take it is not a failure.
        EXPECT_TRUE(DispatchMessages(Record()));
        EXPECT_EQ(0u, GetParent(m_Child));
    }

    // ------------------------------------------------------------------ input focus

    TEST_F(Messages, FocusMessagesAreHandledWhateverTheFragment)
    {
        HookType& a = Hook("A");
        uint32_t ta = AddHookType(&a);
        m_Collection = MakeCollection("main");
        HInstance first = Make("/a", MakePrototype({ta}));
        HInstance second = Make("/b", MakePrototype({ta}));
        Events().clear();
        ASSERT_EQ(qeMessage::RESULT_OK, Post("/a", "c0", "acquire_input_focus", qeGameObjectYDF::AcquireInputFocus::m_YDFDescriptor));
        // An ordinary post to the fragment "nope" logs an error and turns the result false, as
        // tested above. Here the result stays true, so the focus messages are handled without
        // resolving the fragment.
        ASSERT_EQ(qeMessage::RESULT_OK, Post("/b", "nope", "acquire_input_focus", qeGameObjectYDF::AcquireInputFocus::m_YDFDescriptor));
        EXPECT_TRUE(DispatchMessages(Record()));
        ASSERT_EQ(2u, Record()->m_InputFocusStack.Size());
        // The later request ends up on top: /a is at the bottom of the stack, /b above it.
        EXPECT_EQ(first, Record()->m_InputFocusStack[0]);
        EXPECT_EQ(second, Record()->m_InputFocusStack[1]);

        // /a is released while /b is above it, so the entry is taken out from wherever it stands
        // and /b moves down to index 0.
        ASSERT_EQ(qeMessage::RESULT_OK, Post("/a", 0, "release_input_focus", qeGameObjectYDF::ReleaseInputFocus::m_YDFDescriptor));
        EXPECT_TRUE(DispatchMessages(Record()));
        ASSERT_EQ(1u, GetInputFocusCount(m_Collection));
        EXPECT_EQ(second, Record()->m_InputFocusStack[0]);
        // Handled by the system: no component saw them.
        EXPECT_TRUE(Events().empty());
    }
}

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;

    // ------------------------------------------------------------------ objects before their init

    // An object that has not run its init (a record rebuilt while its old
    // script ran waits so for that script's final) gets nothing: a post to
    // it, built-in ones too, waits for its init and is delivered after it,
    // in the order it came; input passes it by; where the object goes
    // first, and where its collection goes, each post is reported once.
    TEST_F(Messages, APostToAnObjectBeforeItsInitWaitsForIt)
    {
        // Three objects are created without their init, one for each way the waiting can end:
        // /early gets its init, /gone is deleted first, and /left is still waiting when the
        // collection goes.
        HookType& a = Hook("A");
        uint32_t ta = AddHookType(&a);
        m_Collection = MakeCollection("main");
        HInstance early = Make("/early", MakePrototype({ta}), false);
        HInstance gone = Make("/gone", MakePrototype({ta}), false);
        HInstance left = Make("/left", MakePrototype({ta}), false);
        Events().clear();
        ASSERT_EQ(qeMessage::RESULT_OK, Post("/early", 0, "first"));
        ASSERT_EQ(qeMessage::RESULT_OK, Post("/early", 0, "acquire_input_focus", qeGameObjectYDF::AcquireInputFocus::m_YDFDescriptor));
        ASSERT_EQ(qeMessage::RESULT_OK, Post("/gone", 0, "lost"));
        ASSERT_EQ(qeMessage::RESULT_OK, Post("/early", 0, "second"));
        ASSERT_EQ(qeMessage::RESULT_OK, Post("/left", 0, "stays"));
        // Holding a post back is not a failed delivery, so the result is true although nothing was
        // delivered.
        EXPECT_TRUE(DispatchMessages(Record()));
        EXPECT_TRUE(Events().empty()) << "an object got a post before its init";
        EXPECT_EQ(0u, GetInputFocusCount(m_Collection));

        // Input passes an object by before its init, even on the stack.
        AcquireInputFocus(m_Collection, gone);
        ScriptInputAction action;
        ClearScriptInputAction(&action);
        action.m_ActionId = qeHashString64("jump");
        EXPECT_EQ(RESULT_OK, DispatchInput(m_Collection, &action, 1));
        EXPECT_TRUE(Events().empty()) << "an object got input before its init";

        // The init alone does not hand over the waiting posts here; the dispatch after it does.
        // The focus request was posted between "first" and "second" but leaves no event, because
        // the system handles it and no component sees it.
        InitInstance(Record(), Record(early));
        EXPECT_TRUE(DispatchMessages(Record()));
        EXPECT_EQ((std::vector<std::string>{"init A /early", "message A /early first", "message A /early second"}), Events());
        // Two entries: /gone, pushed directly above, and /early, whose waiting request was carried
        // out only now.
        ASSERT_EQ(2u, GetInputFocusCount(m_Collection));
        EXPECT_EQ(early, Record()->m_InputFocusStack[1]) << "the focus was taken after the init";

        ClearLog();
        DeleteNow(gone);
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "The message 'lost' posted to 'main:/gone' waited for the init of that object, which "
                                                  "went before it ran: the message is dropped."))
            << AllLines();
        // Removes the report about /gone, so that the last check can notice a second one made
        // while the collection is deleted.
        ClearLog();
        DeleteCollection(m_Collection);
        // The collection is already deleted, so the fixture must not be left holding its handle.
        m_Collection = 0;
        EXPECT_TRUE(Logged(qeLog::SEVERITY_ERROR, "The message 'stays' posted to 'main:/left' waited for the init of that object"))
            << AllLines();
        EXPECT_FALSE(Logged(qeLog::SEVERITY_ERROR, "'lost'")) << "reported twice";
        (void)left;
    }
}
