// Input focus: the stack (order, capacity, moving to the top), the dispatch of
// actions from the top down with consumption, skipped actions, aborts, and a
// stack that changes under the dispatch.
#include "test_dispatch.h"

namespace
{
    using namespace qeGameObject;
    using namespace qeGameObjectTest;

    // Checks which components get an input action, in what order, and what is left in the action
    // record afterwards. SetUp gives the tests one collection and two hook types, A with user data
    // and B without. A test builds instances from these, puts them on the focus stack, sets
    // m_OnInput to choose the result and calls DispatchInput. The hooks add lines such as "input A
    // /b" to Events(), so that list shows who was reached and when. The instance that acquired
    // focus last is on top and is served first.
    class Input : public DispatchTest
    {
    protected:
        uint32_t m_Type = 0;
        HookType* m_Hook = 0;
        uint32_t m_OtherType = 0;   // input only, no user data
        HookType* m_Other = 0;

        void SetUp() override
        {
            DispatchTest::SetUp();
            m_Hook = &Hook("A");
            m_Type = AddHookType(m_Hook);
            m_Other = &Hook("B");
            m_OtherType = AddHookType(m_Other, HOOK_INPUT, false);
            m_Collection = MakeCollection("main");
        }

        // Clears the record before filling it, so the fields a test does not set hold no leftover
        // bytes. A null name gives id 0, which the dispatch takes as no id.
        static ScriptInputAction Action(const char* name, uint16_t flags = 0)
        {
            ScriptInputAction action;
            ClearScriptInputAction(&action);
            action.m_ActionId = name ? qeHashString64(name) : 0;
            action.m_Flags = flags;
            action.m_Value = 1.0f;
            return action;
        }
    };

    TEST_F(Input, TheTopInstanceConsumesAndTheOnesBelowNeverSeeIt)
    {
        HInstance a = Make("/a", MakePrototype({m_Type}));
        HInstance b = Make("/b", MakePrototype({m_Type}));
        AcquireInputFocus(m_Collection, a);
        AcquireInputFocus(m_Collection, b);
        // Both instances share hook A, so the callback tells them apart by m_Instance. The id is
        // still in place here, because the record is cleared only once a component has consumed
        // the action.
        m_Hook->m_OnInput = [&](const ComponentInputParams* params) {
            EXPECT_EQ(qeHashString64("jump"), params->m_InputAction->m_ActionId);
            return params->m_Instance == b ? INPUT_RESULT_CONSUMED : INPUT_RESULT_IGNORED;
        };
        // Each call below sends a single action, so the second one stays untouched for the case
        // without consumption.
        ScriptInputAction actions[2] = {Action("jump", INPUT_ACTION_PRESSED), Action("jump")};
        // Non-zero fields make the clearing visible: they must be back at zero after the action is
        // consumed.
        actions[0].m_X = 3.0f;
        actions[0].m_Count = 2;
        Events().clear();
        EXPECT_EQ(RESULT_OK, DispatchInput(m_Collection, actions, 1));
        EXPECT_EQ((std::vector<std::string>{"input A /b"}), Events());

        // Cleared to zero but for the consumed flag.
        ScriptInputAction expected;
        // memcmp compares whole records, so the expected one also starts from
        // ClearScriptInputAction and not from an uninitialized local.
        ClearScriptInputAction(&expected);
        expected.m_Flags = INPUT_ACTION_CONSUMED;
        EXPECT_EQ(0, memcmp(&expected, &actions[0], sizeof(expected)));

        // Not consumed: it goes all the way down and is left as it was.
        m_Hook->m_OnInput = nullptr;
        // Without a callback the hook still logs its event but does not consume, so the walk goes
        // on from /b to /a.
        Events().clear();
        EXPECT_EQ(RESULT_OK, DispatchInput(m_Collection, &actions[1], 1));
        EXPECT_EQ((std::vector<std::string>{"input A /b", "input A /a"}), Events());
        EXPECT_EQ(qeHashString64("jump"), actions[1].m_ActionId);
        EXPECT_EQ(0, actions[1].m_Flags & INPUT_ACTION_CONSUMED);
    }

    // Consumption stops the walk between instances, not between the components of one instance.
    // The first A consumes, yet B and the second A still run, in the order of the prototype.
    TEST_F(Input, EveryComponentOfTheConsumingInstanceStillGetsTheAction)
    {
        HookType& other = *m_Other;
        uint32_t tb = m_OtherType;
        HInstance a = Make("/a", MakePrototype({m_Type, tb, m_Type}));
        AcquireInputFocus(m_Collection, a);
        std::vector<uintptr_t> words;
        m_Hook->m_OnInput = [&](const ComponentInputParams* params) {
            words.push_back(*params->m_UserData);
            return INPUT_RESULT_CONSUMED;
        };
        other.m_OnInput = [&](const ComponentInputParams* params) {
            // A type without user data gets a null pointer, not a pointer to an empty word, so an
            // input function must know which kind its type is.
            EXPECT_EQ(nullptr, params->m_UserData);
            return INPUT_RESULT_IGNORED;
        };
        ScriptInputAction action = Action("fire");
        Events().clear();
        EXPECT_EQ(RESULT_OK, DispatchInput(m_Collection, &action, 1));
        EXPECT_EQ((std::vector<std::string>{"input A /a", "input B /a", "input A /a"}), Events());
        // The first and third components each see their own word; the B between them adds none.
        EXPECT_EQ((std::vector<uintptr_t>{0x11, 0x31}), words);
        // The ignored result from B does not undo the consumption. The action began with no flags,
        // so the consumed flag is the only one left.
        EXPECT_EQ(INPUT_ACTION_CONSUMED, action.m_Flags);
    }

    // An action is offered if its id is non-zero or if it has the pointer or the acceleration
    // flag. Pressed and text do not count by themselves, as the second case shows.
    TEST_F(Input, OnlyActionsWithAnIdOrPointerOrAccelerationAreOffered)
    {
        HInstance a = Make("/a", MakePrototype({m_Type}));
        AcquireInputFocus(m_Collection, a);
        struct Case
        {
            const char* m_Name;
            uint16_t    m_Flags;
            bool        m_Offered;
        };
        const Case cases[] = {
            {0, 0, false},
            {0, INPUT_ACTION_PRESSED | INPUT_ACTION_TEXT, false},
            {0, INPUT_ACTION_POINTER, true},
            {0, INPUT_ACTION_ACCELERATION, true},
            {"touch", 0, true},
        };
        for (const Case& test : cases)
        {
            SCOPED_TRACE(test.m_Flags);
            ScriptInputAction action = Action(test.m_Name, test.m_Flags);
            Events().clear();
            // A skipped action is not an error: the call returns RESULT_OK and only the missing
            // event tells the difference.
            EXPECT_EQ(RESULT_OK, DispatchInput(m_Collection, &action, 1));
            EXPECT_EQ(test.m_Offered ? 1u : 0u, Events().size());
        }
    }

    // The stack holds 16 entries. The seventeenth instance is turned away with a warning and the
    // top entry stays where it was.
    TEST_F(Input, AFullStackRefusesNewcomersButStillMovesMembersToTheTop)
    {
        std::vector<HInstance> instances;
        for (int i = 0; i < 17; ++i)
        {
            std::string id = "/i" + std::to_string(i);
            instances.push_back(Make(id.c_str()));
        }
        for (int i = 0; i < 16; ++i)
            AcquireInputFocus(m_Collection, instances[i]);
        EXPECT_FALSE(Logged(qeLog::SEVERITY_WARNING, "Input focus could not be acquired"));

        AcquireInputFocus(m_Collection, instances[16]);
        EXPECT_TRUE(Logged(qeLog::SEVERITY_WARNING, "Input focus could not be acquired since the buffer is full (16).")) << AllLines();
        EXPECT_EQ(16u, GetInputFocusCount(m_Collection));
        EXPECT_EQ(instances[15], Record()->m_InputFocusStack[15]);

        // The warning from the refused instance would otherwise still be found by the check below.
        ClearLog();
        AcquireInputFocus(m_Collection, instances[3]);
        EXPECT_FALSE(Logged(qeLog::SEVERITY_WARNING, "Input focus could not be acquired")) << AllLines();
        EXPECT_EQ(16u, GetInputFocusCount(m_Collection));
        // Instance 3 leaves entry 3, those above it move down by one, and it goes back in at entry
        // 15. So instance 4 is now at entry 3 and the count is still 16, which is why a full stack
        // can serve a member.
        EXPECT_EQ(instances[3], Record()->m_InputFocusStack[15]);
        EXPECT_EQ(instances[4], Record()->m_InputFocusStack[3]);

        // Release closes the gap; releasing a non-member does nothing.
        ReleaseInputFocus(m_Collection, instances[0]);
        // This instance was refused above and never got onto the stack, so only the release of
        // instance 0 counts: 16 - 1 = 15.
        ReleaseInputFocus(m_Collection, instances[16]);
        EXPECT_EQ(15u, GetInputFocusCount(m_Collection));
        EXPECT_EQ(instances[1], Record()->m_InputFocusStack[0]);
    }

    // An error result ends the call at once and is returned. The second component of /b, the
    // instance /a and the second action are not reached, so there is a single event.
    TEST_F(Input, AnAbortStopsTheWholeDispatch)
    {
        HInstance a = Make("/a", MakePrototype({m_Type}));
        HInstance b = Make("/b", MakePrototype({m_Type, m_Type}));
        AcquireInputFocus(m_Collection, a);
        AcquireInputFocus(m_Collection, b);
        m_Hook->m_OnInput = [&](const ComponentInputParams*) { return INPUT_RESULT_UNKNOWN_ERROR; };
        ScriptInputAction actions[2] = {Action("one"), Action("two")};
        Events().clear();
        EXPECT_EQ(RESULT_UNKNOWN_ERROR, DispatchInput(m_Collection, actions, 2));
        EXPECT_EQ((std::vector<std::string>{"input A /b"}), Events());
        // The second action keeps its id, as the dispatch stopped before it.
        EXPECT_EQ(qeHashString64("two"), actions[1].m_ActionId);
    }

    // The pushed handle has the index of /a but a version one higher, since the version is in the
    // upper 32 bits, so it finds no instance. The walk passes it, then the instance without
    // components, and still reaches /a.
    TEST_F(Input, StaleEntriesAndHandlesAreSkipped)
    {
        HInstance a = Make("/a", MakePrototype({m_Type}));
        HInstance empty = Make("/empty");
        AcquireInputFocus(m_Collection, a);
        AcquireInputFocus(m_Collection, empty);
        // An entry whose instance is gone (as if left behind).
        Record()->m_InputFocusStack.Push(a + (1ull << 32));
        ScriptInputAction action = Action("jump");
        Events().clear();
        EXPECT_EQ(RESULT_OK, DispatchInput(m_Collection, &action, 1));
        EXPECT_EQ((std::vector<std::string>{"input A /a"}), Events());

        // Adding 0x10000 keeps the slot in the low 16 bits and changes the version above it, so
        // the collection is not found and the dispatch reports an error.
        EXPECT_EQ(RESULT_UNKNOWN_ERROR, DispatchInput(m_Collection + 0x10000, &action, 1));
        AcquireInputFocus(m_Collection + 0x10000, a);
        AcquireInputFocus(m_Collection, 0);
        // The three entries are /a, /empty and the pushed handle. The acquire through the wrong
        // collection and the one with instance 0 added nothing.
        EXPECT_EQ(3u, GetInputFocusCount(m_Collection));
        EXPECT_EQ(0u, GetInputFocusCount(0));
    }

    // /c is on top, so it runs first and empties the stack from inside its own callback. /a and /b
    // are not called even for the action under way, and the second action finds nobody, yet the
    // result is RESULT_OK.
    TEST_F(Input, CallbacksThatChangeTheStackDoNotDerailTheWalk)
    {
        HInstance a = Make("/a", MakePrototype({m_Type}));
        HInstance b = Make("/b", MakePrototype({m_Type}));
        HInstance c = Make("/c", MakePrototype({m_Type}));
        AcquireInputFocus(m_Collection, a);
        AcquireInputFocus(m_Collection, b);
        AcquireInputFocus(m_Collection, c);
        // The top instance drops everyone from the stack.
        m_Hook->m_OnInput = [&](const ComponentInputParams* params) {
            if (params->m_Instance == c)
            {
                ReleaseInputFocus(m_Collection, a);
                ReleaseInputFocus(m_Collection, b);
                ReleaseInputFocus(m_Collection, c);
            }
            return INPUT_RESULT_IGNORED;
        };
        ScriptInputAction actions[2] = {Action("one"), Action("two")};
        Events().clear();
        EXPECT_EQ(RESULT_OK, DispatchInput(m_Collection, actions, 2));
        EXPECT_EQ((std::vector<std::string>{"input A /c"}), Events());
        EXPECT_EQ(0u, GetInputFocusCount(m_Collection));
    }
}
