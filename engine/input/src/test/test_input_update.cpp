// Binding update: pressed, released and repeated edges with their timing,
// mouse, text, touch and accelerometer actions, fed through HID packets.
#include "test_input_helpers.h"

#include <set>
#include <vector>

namespace qeInputTest
{
    using namespace qeInput;

    static const float DT = 1.0f / 64.0f;   // exact in binary: only the repeat interval rounds

    // The frames (counted from the press, frame 0) in which the action reports repeated.
    static std::vector<int> RepeatFrames(InputFixture* fixture, const char* action, int frames,
                                         std::vector<int>* pressed_frames = 0)
    {
        std::vector<int> repeats;
        for (int frame = 0; frame < frames; ++frame)
        {
            Reported reported = fixture->Frame(DT);
            // An action that was not reported is inserted as an empty one by operator[], so a
            // frame without it counts as neither repeated nor pressed.
            const Action& a = reported[Id(action)];
            if (a.Repeated())
                repeats.push_back(frame);
            if (pressed_frames && a.Pressed())
                pressed_frames->push_back(frame);
        }
        return repeats;
    }

    class InputUpdate : public InputFixture {};

    TEST_F(InputUpdate, HeldKeyPressesOnceThenRepeatsAfterDelayAndEveryInterval)
    {
        Bind("key_trigger { input: KEY_SPACE action: \"jump\" }");
        EXPECT_TRUE(Frame(DT).empty());

        // The key stays down in the packet until it is cleared below, so the updates see one long
        // hold. The repeat after frame 84 would fall past frame 89, the last one run.
        qeHID::SetKey(&Keys(), qeHID::KEY_SPACE, true);
        std::vector<int> pressed;
        // 0.5 s is frame 32; then every 0.2 s (12.8 frames): the first frame
        // whose accumulated step reaches 0.7, 0.9, 1.1 and 1.3 s.
        EXPECT_EQ((std::vector<int>{32, 45, 58, 71, 84}), RepeatFrames(this, "jump", 90, &pressed));
        EXPECT_EQ((std::vector<int>{0}), pressed);

        qeHID::SetKey(&Keys(), qeHID::KEY_SPACE, false);
        // The release is reported for one frame, with value 0, so that a listener can see the
        // edge; the frame after it reports nothing.
        Reported released = Frame(DT);
        ASSERT_EQ(1u, released.count(Id("jump")));
        const Action& a = released[Id("jump")];
        EXPECT_TRUE(a.Released());
        EXPECT_FALSE(a.Pressed());
        EXPECT_FALSE(a.Repeated());
        EXPECT_EQ(0.0f, a.m_Value);
        EXPECT_TRUE(Frame(DT).empty());
    }

    TEST_F(InputUpdate, RepeatTimingFollowsTheContextSettings)
    {
        // The new context has to exist before Bind, which makes the binding from m_Context, and it
        // is stored there so that TearDown deletes it. NewInputContext also points the HID
        // connectivity callback at it in place of the deleted one.
        DeleteContext(m_Context);
        m_Context = NewInputContext(0.25f, 0.125f);
        Bind("key_trigger { input: KEY_ENTER action: \"ok\" }");
        qeHID::SetKey(&Keys(), qeHID::KEY_ENTER, true);
        // 0.25 s is 16 frames and 0.125 s is 8, both exact in binary. The next repeat would be
        // frame 40, one past the last frame run.
        EXPECT_EQ((std::vector<int>{16, 24, 32}), RepeatFrames(this, "ok", 40));
    }

    // An action named by two triggers is updated once per trigger and frame;
    // its repeat timer still runs once per frame, so the repeat timing does
    // not depend on how many of its keys are held or on their order.
    TEST_F(InputUpdate, ActionOfTwoKeysRepeatsLikeOneKey)
    {
        // If the timer ran once per trigger, two triggers would use up the 0.5 s delay in about 16
        // frames and not 32. With one key held, the 0 of the other trigger must not release the
        // action, or it would not report a single press in frame 0 and then repeat.
        struct Case
        {
            bool m_A;
            bool m_B;
        } cases[] = {{true, true}, {true, false}, {false, true}};
        for (const Case& c : cases)
        {
            Bind("key_trigger { input: KEY_A action: \"fire\" } key_trigger { input: KEY_B action: \"fire\" }");
            qeHID::SetKey(&Keys(), qeHID::KEY_A, c.m_A);
            qeHID::SetKey(&Keys(), qeHID::KEY_B, c.m_B);
            std::vector<int> pressed;
            EXPECT_EQ((std::vector<int>{32, 45, 58, 71, 84}), RepeatFrames(this, "fire", 90, &pressed))
                << "A " << c.m_A << " B " << c.m_B;
            EXPECT_EQ((std::vector<int>{0}), pressed);
            qeHID::SetKey(&Keys(), qeHID::KEY_A, false);
            qeHID::SetKey(&Keys(), qeHID::KEY_B, false);
            EXPECT_TRUE(Frame(DT)[Id("fire")].Released());
        }
    }

    TEST_F(InputUpdate, PressedThresholdIsInclusive)
    {
        // The threshold is 0.9. Reaching it exactly from 0.89 is a press, dropping from it to 0.89
        // is a release, and moving from 0.9 to 1.0 gives no edge.
        struct Case
        {
            float m_Prev;
            float m_Value;
            bool  m_Pressed;
            bool  m_Released;
        } cases[] = {
            {0.0f,  0.9f,  true,  false},
            {0.9f,  0.89f, false, true},
            {0.89f, 0.9f,  true,  false},
            {0.9f,  1.0f,  false, false},
            {0.0f,  0.5f,  false, false},
            {1.0f,  0.0f,  false, true},
        };
        for (const Case& c : cases)
        {
            Action action;
            memset(&action, 0, sizeof(action));
            action.m_PrevValue = c.m_Prev;
            action.m_Value = c.m_Value;
            UpdateAction(m_Context, &action, DT);
            EXPECT_EQ(c.m_Pressed, action.Pressed()) << c.m_Prev << " -> " << c.m_Value;
            EXPECT_EQ(c.m_Released, action.Released()) << c.m_Prev << " -> " << c.m_Value;
            if (c.m_Pressed)
            {
                // A press loads the full repeat delay of the context without taking off this
                // frame's step, which is why the first repeat comes at frame 32 and not 31.
                EXPECT_EQ(0.5f, action.m_Repeat);
            }
        }
    }

    TEST_F(InputUpdate, ReloadWhileHeldPressesAgain)
    {
        const char* text = "key_trigger { input: KEY_LEFT action: \"left\" }";
        Bind(text);
        qeHID::SetKey(&Keys(), qeHID::KEY_LEFT, true);
        EXPECT_TRUE(Frame(DT)[Id("left")].Pressed());
        EXPECT_FALSE(Frame(DT)[Id("left")].Pressed());

        // A reload of the live binding resets every action.
        std::string bytes = EncodeBinding(text);
        qeInputYDF::InputBinding* ddf = 0;
        ASSERT_EQ(qeYDF::RESULT_OK, qeYDF::LoadMessage(bytes.data(), (uint32_t)bytes.size(), &ddf));
        // Bind would make a new binding; here SetBinding is called on the one in use. The key is
        // still down, but the action's previous value is back at 0, so the next update sees a step
        // from 0 to 1.
        SetBinding(m_Binding, ddf);
        qeYDF::FreeMessage(ddf);
        EXPECT_TRUE(Frame(DT)[Id("left")].Pressed());
    }

    TEST_F(InputUpdate, KeyOnlyBindingNeverReportsThePointerAction)
    {
        Bind("key_trigger { input: KEY_A action: \"a\" }");
        // Without a mouse trigger the binding has no mouse part, so the moves below have nothing
        // to feed and even the pointer action with id 0 stays silent.
        EXPECT_TRUE(m_Binding->m_MouseBinding == 0);
        for (int i = 1; i <= 3; ++i)
        {
            qeHID::SetMousePosition(&Mouse(), 10 * i, 20 * i);
            EXPECT_TRUE(Frame(DT).empty());
        }
        qeHID::SetKey(&Keys(), 'A', true);
        Reported reported = Frame(DT);
        // The size is checked before operator[] is used, as looking up a missing action would
        // insert it and change the count.
        EXPECT_EQ(1u, reported.size());
        EXPECT_TRUE(reported[Id("a")].Pressed());
    }

    TEST_F(InputUpdate, WheelCountsOneStepPerFrame)
    {
        Bind("mouse_trigger { input: MOUSE_WHEEL_UP action: \"up\" } "
             "mouse_trigger { input: MOUSE_WHEEL_DOWN action: \"down\" }");
        Frame(DT);
        // The wheel is a running position, and the update looks at its change since the last
        // frame. From 0 to 2 counts as one step up, 2 again as none, 2 to -1 as one step down. The
        // last two rows jump from -1 to INT32_MAX and on to INT32_MIN, where the difference does
        // not fit 32 bits, so the direction must not come from a 32-bit subtraction.
        struct Case
        {
            int32_t m_Wheel;
            float   m_Up;
            float   m_Down;
        } cases[] = {{2, 1.0f, 0.0f}, {2, 0.0f, 0.0f}, {-1, 0.0f, 1.0f}, {-1, 0.0f, 0.0f},
                     {INT32_MAX, 1.0f, 0.0f}, {INT32_MIN, 0.0f, 1.0f}};
        for (const Case& c : cases)
        {
            qeHID::SetMouseWheel(&Mouse(), c.m_Wheel);
            Frame(DT);
            EXPECT_EQ(c.m_Up, Get("up")->m_Value) << c.m_Wheel;
            EXPECT_EQ(c.m_Down, Get("down")->m_Value) << c.m_Wheel;
        }
    }

    TEST_F(InputUpdate, PointerMovementReportsOnlyThePointerAction)
    {
        Bind("mouse_trigger { input: MOUSE_BUTTON_LEFT action: \"click\" }");
        qeHID::SetMousePosition(&Mouse(), 100, 50);
        // This frame records 100, 50 as the previous position, so that the next one has a known
        // movement: 103 - 100 = 3 and 46 - 50 = -4.
        Frame(DT);
        qeHID::SetMousePosition(&Mouse(), 103, 46);
        Reported reported = Frame(DT);
        ASSERT_EQ(1u, reported.size());
        ASSERT_EQ(1u, reported.count(0));
        const Action& pointer = reported[0];
        EXPECT_EQ(0.0f, pointer.m_Value);
        EXPECT_EQ(103, pointer.m_X);
        EXPECT_EQ(46, pointer.m_Y);
        EXPECT_EQ(3, pointer.m_DX);
        EXPECT_EQ(-4, pointer.m_DY);
        EXPECT_TRUE(pointer.m_Flags & ACTION_FLAG_POSITION);
        EXPECT_TRUE(Frame(DT).empty());   // no movement, no button

        // A held button carries the position too.
        qeHID::SetMouseButton(&Mouse(), qeHID::MOUSE_BUTTON_LEFT, true);
        // The assignment replaces the map, so pointer, which refers into the old one, must not be
        // used from here on.
        reported = Frame(DT);
        ASSERT_EQ(1u, reported.count(Id("click")));
        EXPECT_TRUE(reported[Id("click")].Pressed());
        EXPECT_EQ(103, reported[Id("click")].m_X);
        EXPECT_TRUE(reported[Id("click")].m_Flags & ACTION_FLAG_POSITION);
    }

    TEST_F(InputUpdate, ButtonAliasesDriveTheSameButton)
    {
        Bind("mouse_trigger { input: MOUSE_BUTTON_LEFT action: \"left\" } "
             "mouse_trigger { input: MOUSE_BUTTON_1 action: \"b1\" } "
             "mouse_trigger { input: MOUSE_BUTTON_RIGHT action: \"right\" } "
             "mouse_trigger { input: MOUSE_BUTTON_2 action: \"b2\" } "
             "mouse_trigger { input: MOUSE_BUTTON_MIDDLE action: \"middle\" } "
             "mouse_trigger { input: MOUSE_BUTTON_3 action: \"b3\" } "
             "mouse_trigger { input: MOUSE_BUTTON_8 action: \"b8\" }");
        // Button numbers start at 0, so MOUSE_BUTTON_1 is button 0 and MOUSE_BUTTON_8 is button 7.
        // That one has no second name in the binding and is listed twice; the expected set merges
        // the two equal ids.
        struct Case
        {
            uint32_t    m_Button;
            const char* m_Actions[2];
        } cases[] = {{0, {"left", "b1"}}, {1, {"right", "b2"}}, {2, {"middle", "b3"}}, {7, {"b8", "b8"}}};
        for (const Case& c : cases)
        {
            qeHID::SetMouseButton(&Mouse(), c.m_Button, true);
            Reported reported = Frame(DT);
            std::set<uint64_t> expected = {Id(c.m_Actions[0]), Id(c.m_Actions[1])};
            std::set<uint64_t> got;
            for (auto& r : reported)
                if (r.second.Pressed())
                    got.insert(r.first);
            EXPECT_EQ(expected, got) << "button " << c.m_Button;
            qeHID::SetMouseButton(&Mouse(), c.m_Button, false);
            Frame(DT);
        }
    }

    TEST_F(InputUpdate, TextAndMarkedTextReachTheirActions)
    {
        Bind("text_trigger { input: TEXT action: \"type\" } text_trigger { input: MARKED_TEXT action: \"compose\" }");
        qeHID::AddKeyboardChar(m_Hid, 'h');
        qeHID::AddKeyboardChar(m_Hid, 0xE9);      // 2 bytes
        qeHID::AddKeyboardChar(m_Hid, 0x1F600);   // outside the BMP: 4 bytes
        qeHID::SetMarkedText(m_Hid, "ka");
        Reported reported = Frame(DT);
        ASSERT_EQ(1u, reported.count(Id("type")));
        const Action& typed = reported[Id("type")];
        // m_Count is in bytes of UTF-8, not characters: 1 + 2 + 4 = 7.
        EXPECT_EQ(7, typed.m_Count);
        EXPECT_STREQ("h\xC3\xA9\xF0\x9F\x98\x80", typed.m_Text);
        EXPECT_TRUE(typed.m_Flags & ACTION_FLAG_TEXT);
        EXPECT_FALSE(typed.Pressed());
        const Action& marked = reported[Id("compose")];
        EXPECT_EQ(2, marked.m_Count);
        EXPECT_STREQ("ka", marked.m_Text);
        EXPECT_TRUE(marked.m_Flags & ACTION_FLAG_TEXT);

        // The text was consumed: the next frame has none.
        EXPECT_TRUE(Frame(DT).empty());
        qeHID::TextState text;
        EXPECT_TRUE(qeHID::GetTextState(m_Hid, &text));
        EXPECT_EQ(0u, text.m_Size);
    }

    TEST_F(InputUpdate, BindingWithoutTextTriggersLeavesTheTextUnread)
    {
        Bind("key_trigger { input: KEY_A action: \"a\" }");
        // Frames run after characters 1, 101 and 201. Had the last of them taken the text, only
        // the 99 characters after it would be left; instead the text fills up to 255 bytes and the
        // rest of the 300 are not kept.
        for (int i = 0; i < 300; ++i)
        {
            qeHID::AddKeyboardChar(m_Hid, 'x');
            if (i % 100 == 0)
                Frame(DT);
        }
        qeHID::TextState text;
        ASSERT_TRUE(qeHID::GetTextState(m_Hid, &text));
        EXPECT_EQ(255u, text.m_Size);
    }

    TEST_F(InputUpdate, EndedTouchIsCopiedWithValueFromTheOthers)
    {
        Bind("touch_trigger { input: TOUCH_MULTI action: \"touch\" }");
        qeHID::TouchDevice* device = qeHID::GetTouchDevice(m_Hid, 0);
        qeHID::SetTouchDeviceConnected(device, true);

        // A lone ended touch is still reported with its position and phase, but it gives the value
        // 0, so the action is not down.
        qeHID::AddTouch(device, 10, 20, 1, qeHID::PHASE_ENDED);
        Reported reported = Frame(DT);
        ASSERT_EQ(1u, reported.count(Id("touch")));
        EXPECT_EQ(1, reported[Id("touch")].m_Count);
        EXPECT_EQ(0.0f, reported[Id("touch")].m_Value);
        EXPECT_EQ(qeHID::PHASE_ENDED, reported[Id("touch")].m_Touch[0].m_Phase);
        EXPECT_EQ(10, reported[Id("touch")].m_X);

        // The old touch has to go before the next two are added. Now the moved touch supplies the
        // value 1 while the ended one is still copied at index 0, and the step from 0 to 1 is a
        // press.
        qeHID::ClearTouches(device);
        qeHID::AddTouch(device, 10, 20, 1, qeHID::PHASE_ENDED);
        qeHID::AddTouch(device, 30, 40, 2, qeHID::PHASE_MOVED);
        reported = Frame(DT);
        const Action& a = reported[Id("touch")];
        EXPECT_EQ(2, a.m_Count);
        EXPECT_EQ(1.0f, a.m_Value);
        EXPECT_TRUE(a.Pressed());
        EXPECT_EQ(40, a.m_Touch[1].m_Y);
        EXPECT_EQ(2, a.m_Touch[1].m_Id);

        qeHID::ClearTouches(device);
        EXPECT_TRUE(Frame(DT)[Id("touch")].Released());
    }

    TEST_F(InputUpdate, AccelerometerReadingGoesToThePointerAction)
    {
        Bind("key_trigger { input: KEY_A action: \"a\" }");
        EXPECT_TRUE(Frame(DT).empty());
        // This binding has no mouse trigger, yet a reading alone is enough to report the action
        // with id 0, where mouse movement would not be.
        qeHID::SetAcceleration(m_Hid, 0.25f, -1.0f, 9.5f);
        Reported reported = Frame(DT);
        ASSERT_EQ(1u, reported.count(0));
        EXPECT_TRUE(reported[0].m_Flags & ACTION_FLAG_ACCELERATION);
        EXPECT_EQ(0.25f, reported[0].m_AccX);
        EXPECT_EQ(-1.0f, reported[0].m_AccY);
        EXPECT_EQ(9.5f, reported[0].m_AccZ);
    }

    TEST_F(InputUpdate, DisconnectedKeyboardIsNotRead)
    {
        Bind("key_trigger { input: KEY_A action: \"a\" }");
        qeHID::SetKeyboardConnected(qeHID::GetKeyboard(m_Hid, 0), false);
        // The packet is written directly, so the key is down even while the keyboard is
        // disconnected. The update skips it and the action stays at 0, so connecting the keyboard
        // shows the held key as a new press.
        qeHID::SetKey(&Keys(), 'A', true);
        EXPECT_TRUE(Frame(DT).empty());
        qeHID::SetKeyboardConnected(qeHID::GetKeyboard(m_Hid, 0), true);
        EXPECT_TRUE(Frame(DT)[Id("a")].Pressed());
    }
}
