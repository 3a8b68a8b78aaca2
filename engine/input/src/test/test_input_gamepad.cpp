// Gamepads from joystick to action on a real window (Xvfb under the test
// script): the test's own joysticks stand in for GLFW's, the HID layer's
// joystick driver fills the slots, and gamepad configurations turn the
// packets into the bound actions.
#include "test_input_window_helpers.h"

#include <utility>

#include <qetest/joystick.h>

namespace qeInputTest
{
    using namespace qeInput;

    const char* XBOX_GUID    = "03000000aa0b0000cc0d000001000000";
    const char* GENERIC_GUID = "0300000011220000334400000a000000";

    // What ForEachActive reported in one frame, by gamepad slot (-1 for the
    // binding's own actions) and action id.
    typedef std::map<std::pair<int, uint64_t>, Action> GamepadReported;

    inline void CollectGamepadAction(uint64_t id, Action* action, void* user_data)
    {
        GamepadReported* reported = (GamepadReported*)user_data;
        int slot = (action->m_Flags & ACTION_FLAG_GAMEPAD) ? (int)action->m_GamepadIndex : -1;
        std::pair<int, uint64_t> key(slot, id);
        EXPECT_EQ(0u, reported->count(key)) << "action reported twice";
        (*reported)[key] = *action;
    }

    class GamepadWindow : public WindowInputTest
    {
    protected:
        qeTest::FakeJoysticks* m_Joysticks = 0;
        bool                   m_DebugFlag = true;

        // The contexts as the engine wires them (input dead zone 0.2); the
        // test then plugs joysticks and starts the native HID part (Init).
        void SetUp() override
        {
            QE_REQUIRE_DISPLAY();
            m_DebugFlag = qeYlib::GetDebugFlag();
            qeYlib::SetDebugFlag(false);
            qePlatform::WindowParams params;
            params.m_Title = "qe gamepad input test";
            params.m_Width = 160;
            params.m_Height = 120;
            ASSERT_NO_FATAL_FAILURE(OpenWindow(params));
            m_Joysticks = new qeTest::FakeJoysticks();
            WireContexts();
        }

        void TearDown() override
        {
            DeleteContexts();
            delete m_Joysticks;
            CloseWindow();
            qeYlib::SetDebugFlag(m_DebugFlag);
        }

        // A joystick with six axes (triggers at rest at -1), one hat and
        // ten buttons plus the hat's four.
        qeTest::FakeJoystick& PlugPad(int32_t id, const char* name, const char* guid)
        {
            qeTest::FakeJoystick& pad = m_Joysticks->Plug(id, name, guid, 6, 1, 14);
            pad.m_Axes[4] = pad.m_Axes[5] = -1.0f;
            return pad;
        }

        // One engine frame's input part.
        GamepadReported Frame(float dt = 1.0f / 60.0f)
        {
            qeHID::Update(m_Hid);
            FlushGamepadConnectivity(m_Context);
            UpdateBinding(m_Binding, dt);
            GamepadReported reported;
            ForEachActive(m_Binding, CollectGamepadAction, &reported);
            return reported;
        }

        static const Action* Find(const GamepadReported& reported, int slot, const char* action)
        {
            GamepadReported::const_iterator it = reported.find(std::make_pair(slot, Id(action)));
            return it == reported.end() ? nullptr : &it->second;
        }

        static float Value(const GamepadReported& reported, int slot, const char* action)
        {
            const Action* a = Find(reported, slot, action);
            return a ? a->m_Value : 0.0f;
        }
    };

    // Every logical input bound to an action of its own name.
    static std::string AllGamepadTriggers()
    {
        static const char* inputs[] = {
            "GAMEPAD_LSTICK_LEFT", "GAMEPAD_LSTICK_RIGHT", "GAMEPAD_LSTICK_DOWN", "GAMEPAD_LSTICK_UP",
            "GAMEPAD_LSTICK_CLICK", "GAMEPAD_LTRIGGER", "GAMEPAD_LSHOULDER", "GAMEPAD_LPAD_LEFT", "GAMEPAD_LPAD_RIGHT",
            "GAMEPAD_LPAD_DOWN", "GAMEPAD_LPAD_UP", "GAMEPAD_RSTICK_LEFT", "GAMEPAD_RSTICK_RIGHT", "GAMEPAD_RSTICK_DOWN",
            "GAMEPAD_RSTICK_UP", "GAMEPAD_RSTICK_CLICK", "GAMEPAD_RTRIGGER", "GAMEPAD_RSHOULDER", "GAMEPAD_RPAD_LEFT",
            "GAMEPAD_RPAD_RIGHT", "GAMEPAD_RPAD_DOWN", "GAMEPAD_RPAD_UP", "GAMEPAD_START", "GAMEPAD_BACK", "GAMEPAD_GUIDE",
            "GAMEPAD_CONNECTED", "GAMEPAD_DISCONNECTED", "GAMEPAD_RAW",
        };
        std::string text;
        for (const char* input : inputs)
            text += std::string("gamepad_trigger { input: ") + input + " action: \"" + input + "\" } ";
        return text;
    }

    // An "Xbox Controller" present at start finds the automatic configuration,
    // which takes its slot out of legacy layout: its source buttons 0-3, 6-9,
    // 4 and 5 drive the twelve standard buttons. The connection is reported
    // with its name and GUID; a re-plug reports it again and rebuilds the
    // actions.
    TEST_F(GamepadWindow, XboxControllerThroughTheAutomaticConfiguration)
    {
        RegisterGamepadMaps(m_Context, "");
        qeTest::FakeJoystick& pad = PlugPad(0, "Xbox Controller", XBOX_GUID);
        InitHid();   // the connection waits for a binding
        LogCapture log;
        Bind(AllGamepadTriggers());
        GamepadReported reported = Frame();
        EXPECT_NE(std::string::npos,
                  log.Text().find(std::string("INFO:INPUT: Gamepad 0 'Xbox Controller' guid=") + XBOX_GUID +
                                  " using automatic mapping."));

        const Action* connected = Find(reported, 0, "GAMEPAD_CONNECTED");
        ASSERT_TRUE(connected != nullptr);
        EXPECT_EQ(ACTION_FLAG_GAMEPAD | ACTION_FLAG_GAMEPAD_CONNECTED | ACTION_FLAG_TEXT,
                  connected->m_Flags & (ACTION_FLAG_GAMEPAD | ACTION_FLAG_GAMEPAD_UNKNOWN | ACTION_FLAG_GAMEPAD_CONNECTED |
                                        ACTION_FLAG_GAMEPAD_DISCONNECTED | ACTION_FLAG_TEXT));
        EXPECT_STREQ("Xbox Controller", connected->m_GamepadName);
        EXPECT_EQ(15, connected->m_Count);
        char guid[qeHID::GAMEPAD_GUID_TEXT_LENGTH];
        qeHID::GamepadGUIDToString(&connected->m_GamepadGUID, guid);
        EXPECT_STREQ(XBOX_GUID, guid);
        EXPECT_EQ(12u, qeHID::GetGamepadButtonCount(qeHID::GetGamepad(m_Hid, 0)));
        EXPECT_EQ(nullptr, Find(Frame(), 0, "GAMEPAD_CONNECTED"));   // once

        const char* by_source[10] = {
            "GAMEPAD_RPAD_DOWN", "GAMEPAD_RPAD_RIGHT", "GAMEPAD_RPAD_LEFT", "GAMEPAD_RPAD_UP", "GAMEPAD_LSHOULDER",
            "GAMEPAD_RSHOULDER", "GAMEPAD_BACK", "GAMEPAD_START", "GAMEPAD_LSTICK_CLICK", "GAMEPAD_RSTICK_CLICK",
        };
        for (uint32_t source = 0; source < 10; ++source)
        {
            SCOPED_TRACE(by_source[source]);
            pad.m_Buttons[source] = 1;
            reported = Frame();
            ASSERT_EQ(2u, reported.size());   // and the raw data, every frame
            ASSERT_TRUE(Find(reported, 0, "GAMEPAD_RAW") != nullptr);
            const Action* action = Find(reported, 0, by_source[source]);
            ASSERT_TRUE(action != nullptr);
            EXPECT_EQ(1.0f, action->m_Value);
            EXPECT_TRUE(action->Pressed());
            EXPECT_EQ(0, action->m_GamepadIndex);
            pad.m_Buttons[source] = 0;
            reported = Frame();
            ASSERT_TRUE(Find(reported, 0, by_source[source]) != nullptr);
            EXPECT_TRUE(Find(reported, 0, by_source[source])->Released());
        }

        // Held through a re-plug: the reconnection reports itself again and
        // resets the actions, so the held button is pressed anew.
        pad.m_Buttons[0] = 1;
        Frame();
        m_Joysticks->Unplug(m_Window, 0);
        reported = Frame();
        const Action* disconnected = Find(reported, 0, "GAMEPAD_DISCONNECTED");
        ASSERT_TRUE(disconnected != nullptr);
        EXPECT_EQ(ACTION_FLAG_GAMEPAD_DISCONNECTED, disconnected->m_Flags & (ACTION_FLAG_GAMEPAD_DISCONNECTED | ACTION_FLAG_GAMEPAD_CONNECTED));
        EXPECT_TRUE(Frame().empty());   // not even raw data while disconnected
        m_Joysticks->m_Joysticks[0].m_Present = true;
        m_Joysticks->Connect(m_Window, 0);
        reported = Frame();
        ASSERT_TRUE(Find(reported, 0, "GAMEPAD_CONNECTED") != nullptr);
        ASSERT_TRUE(Find(reported, 0, "GAMEPAD_RPAD_DOWN") != nullptr);
        EXPECT_TRUE(Find(reported, 0, "GAMEPAD_RPAD_DOWN")->Pressed());
    }

    // Sticks with the dead zone, triggers scaled to 0..1, the hat, and the
    // raw packet (after the dead zone) through the automatic configuration.
    TEST_F(GamepadWindow, SticksTriggersHatAndRawData)
    {
        RegisterGamepadMaps(m_Context, "");
        qeTest::FakeJoystick& pad = PlugPad(1, "Xbox Controller", XBOX_GUID);
        InitHid();
        Bind(AllGamepadTriggers());
        Frame();

        // Inside the dead zone (0.2): both axes read 0, in the actions and the raw data.
        pad.m_Axes[0] = 0.1f;
        pad.m_Axes[1] = 0.1f;
        GamepadReported reported = Frame();
        EXPECT_EQ(0.0f, Value(reported, 0, "GAMEPAD_LSTICK_RIGHT"));
        EXPECT_EQ(0.0f, Value(reported, 0, "GAMEPAD_LSTICK_DOWN"));
        const Action* raw = Find(reported, 0, "GAMEPAD_RAW");
        ASSERT_TRUE(raw != nullptr);
        EXPECT_TRUE(raw->m_Flags & ACTION_FLAG_GAMEPAD_PACKET);
        EXPECT_EQ(0.0f, raw->m_GamepadAxis[0]);
        EXPECT_EQ(0.0f, raw->m_GamepadAxis[1]);
        EXPECT_EQ(-1.0f, raw->m_GamepadAxis[4]);

        // Just outside it (length about 0.212) the values pass unchanged.
        pad.m_Axes[0] = 0.15f;
        pad.m_Axes[1] = 0.15f;
        reported = Frame();
        EXPECT_FLOAT_EQ(0.15f, Value(reported, 0, "GAMEPAD_LSTICK_RIGHT"));
        EXPECT_FLOAT_EQ(0.15f, Value(reported, 0, "GAMEPAD_LSTICK_DOWN"));
        EXPECT_EQ(0.0f, Value(reported, 0, "GAMEPAD_LSTICK_LEFT"));   // clamped
        ASSERT_TRUE(Find(reported, 0, "GAMEPAD_LSTICK_RIGHT") != nullptr);
        EXPECT_TRUE(Find(reported, 0, "GAMEPAD_LSTICK_RIGHT")->m_Flags & ACTION_FLAG_VALUE_CHANGED);
        EXPECT_FLOAT_EQ(0.15f, Find(reported, 0, "GAMEPAD_RAW")->m_GamepadAxis[0]);

        pad.m_Axes[0] = -0.9f;
        pad.m_Axes[1] = 0.0f;
        pad.m_Axes[3] = -1.0f;
        reported = Frame();
        EXPECT_FLOAT_EQ(0.9f, Value(reported, 0, "GAMEPAD_LSTICK_LEFT"));
        EXPECT_TRUE(Find(reported, 0, "GAMEPAD_LSTICK_LEFT")->Pressed());
        EXPECT_EQ(1.0f, Value(reported, 0, "GAMEPAD_RSTICK_UP"));
        // An unchanged analog value is no change.
        reported = Frame();
        EXPECT_FALSE(Find(reported, 0, "GAMEPAD_LSTICK_LEFT")->m_Flags & ACTION_FLAG_VALUE_CHANGED);
        pad.m_Axes[0] = pad.m_Axes[3] = 0.0f;

        // Triggers: -1 reads 0, 0 reads 0.5, 1 reads 1.
        const float trigger[][2] = { {-1.0f, 0.0f}, {0.0f, 0.5f}, {1.0f, 1.0f} };
        for (const auto& t : trigger)
        {
            pad.m_Axes[4] = t[0];
            pad.m_Axes[5] = t[0];
            reported = Frame();
            EXPECT_EQ(t[1], Value(reported, 0, "GAMEPAD_LTRIGGER")) << t[0];
            EXPECT_EQ(t[1], Value(reported, 0, "GAMEPAD_RTRIGGER")) << t[0];
        }
        pad.m_Axes[4] = pad.m_Axes[5] = -1.0f;

        // The hat: each direction its own pad input.
        const std::pair<uint8_t, const char*> hats[] = {
            {qeHID::HAT_UP, "GAMEPAD_LPAD_UP"}, {qeHID::HAT_RIGHT, "GAMEPAD_LPAD_RIGHT"},
            {qeHID::HAT_DOWN, "GAMEPAD_LPAD_DOWN"}, {qeHID::HAT_LEFT, "GAMEPAD_LPAD_LEFT"},
        };
        for (const auto& h : hats)
        {
            pad.m_Hats[0] = h.first;
            reported = Frame();
            EXPECT_EQ(1.0f, Value(reported, 0, h.second)) << h.second;
            EXPECT_EQ(h.first, Find(reported, 0, "GAMEPAD_RAW")->m_GamepadHats[0]);
        }
    }

    // Maps from the game: by device name (legacy, its own dead zone), by
    // GUID (also when only the version differs, unless the GUID is signed
    // 'm'), and the raw fallback for a device no map knows.
    TEST_F(GamepadWindow, GameMapsByNameAndByGUIDAndTheRawFallback)
    {
        RegisterGamepadMaps(m_Context, std::string(
            "mappings { device: \"Named Pad\""
            "  map { input: GAMEPAD_RPAD_DOWN type: GAMEPAD_TYPE_BUTTON index: 6 }"
            "  map { input: GAMEPAD_LSTICK_RIGHT type: GAMEPAD_TYPE_AXIS index: 0 mod { mod: GAMEPAD_MODIFIER_CLAMP } }"
            "  map { input: GAMEPAD_LSTICK_LEFT type: GAMEPAD_TYPE_AXIS index: 0 mod { mod: GAMEPAD_MODIFIER_NEGATE } mod { mod: GAMEPAD_MODIFIER_CLAMP } }"
            "  map { input: GAMEPAD_LSTICK_UP type: GAMEPAD_TYPE_AXIS index: 1 mod { mod: GAMEPAD_MODIFIER_NEGATE } } }"
            "mappings { device: \"Guid Pad\" raw_mapping: \"") + GENERIC_GUID + ",Guid Pad,a:b3\""
            "  map { input: GAMEPAD_RPAD_DOWN type: GAMEPAD_TYPE_BUTTON index: 3 }"
            "  map { input: GAMEPAD_LSTICK_RIGHT type: GAMEPAD_TYPE_AXIS index: 0 mod { mod: GAMEPAD_MODIFIER_CLAMP } }"
            "  map { input: GAMEPAD_LSTICK_LEFT type: GAMEPAD_TYPE_AXIS index: 0 mod { mod: GAMEPAD_MODIFIER_NEGATE } mod { mod: GAMEPAD_MODIFIER_CLAMP } }"
            "  map { input: GAMEPAD_LSTICK_UP type: GAMEPAD_TYPE_AXIS index: 1 mod { mod: GAMEPAD_MODIFIER_NEGATE } } }");
        qeTest::FakeJoystick& named = PlugPad(0, "Named Pad", "03000000ffff0000eeee000001000000");
        qeTest::FakeJoystick& by_guid = PlugPad(1, "Some Pad", "030000001122000033440000ff000000");   // other version
        qeTest::FakeJoystick& signed_m = PlugPad(2, "Odd Pad", "030000001122000033440000ff006d00");  // 'm': no version variant
        InitHid();
        LogCapture log;
        Bind("gamepad_trigger { input: GAMEPAD_RPAD_DOWN action: \"a\" } "
             "gamepad_trigger { input: GAMEPAD_LSTICK_RIGHT action: \"right\" } "
             "gamepad_trigger { input: GAMEPAD_RAW action: \"raw\" }");
        GamepadReported reported = Frame();
        std::string text = log.Text();
        EXPECT_NE(std::string::npos, text.find("INFO:INPUT: Gamepad 0 'Named Pad' guid=03000000ffff0000eeee000001000000 "
                                               "using legacy mapping 'Named Pad'.")) << text;
        EXPECT_NE(std::string::npos, text.find(std::string("INFO:INPUT: Gamepad 1 'Some Pad' guid=030000001122000033440000ff000000 "
                                                           "using GUID mapping 'Guid Pad' (mapping_guid=") + GENERIC_GUID + ").")) << text;
        EXPECT_NE(std::string::npos, text.find("WARNING:INPUT: No gamepad map found for gamepad 2 (Odd Pad). "
                                               "The raw gamepad map will be used.")) << text;
        EXPECT_NE(std::string::npos, text.find("INFO:INPUT: Gamepad 2 'Odd Pad' guid=030000001122000033440000ff006d00 "
                                               "using raw fallback (legacy=true).")) << text;

        named.m_Buttons[2] = 1;   // packet button 6: in legacy layout the hat's four buttons come first
        by_guid.m_Buttons[3] = 1;
        signed_m.m_Buttons[2] = signed_m.m_Buttons[3] = 1;
        // (0.1, 0.1): the named map has no dead zone, the GUID map the context's 0.2.
        for (qeTest::FakeJoystick* pad : { &named, &by_guid, &signed_m })
            pad->m_Axes[0] = pad->m_Axes[1] = 0.1f;
        reported = Frame();
        EXPECT_EQ(1.0f, Value(reported, 0, "a"));
        EXPECT_EQ(1.0f, Value(reported, 1, "a"));
        EXPECT_EQ(nullptr, Find(reported, 2, "a"));
        EXPECT_FLOAT_EQ(0.1f, Value(reported, 0, "right"));
        EXPECT_EQ(0.0f, Value(reported, 1, "right"));

        // The raw fallback reports raw data only, marked as such.
        const Action* raw = Find(reported, 2, "raw");
        ASSERT_TRUE(raw != nullptr);
        EXPECT_EQ(ACTION_FLAG_GAMEPAD | ACTION_FLAG_GAMEPAD_UNKNOWN | ACTION_FLAG_GAMEPAD_PACKET,
                  raw->m_Flags & (ACTION_FLAG_GAMEPAD | ACTION_FLAG_GAMEPAD_UNKNOWN | ACTION_FLAG_GAMEPAD_PACKET));
        EXPECT_EQ(0xCu << 4, raw->m_GamepadButtons[0] & (0xCu << 4));   // legacy layout: hat buttons first
        EXPECT_FLOAT_EQ(0.1f, raw->m_GamepadAxis[0]);
        EXPECT_EQ(0u, Find(reported, 0, "raw")->m_Flags & ACTION_FLAG_GAMEPAD_UNKNOWN);
    }

    // Entries beyond the device packet are unmapped when the maps are
    // registered: read unchecked they would take the buttons' bits as an
    // axis and the event byte as a hat. A stick mapped to buttons has no
    // dead zone (its indices are no axes).
    TEST_F(GamepadWindow, EntriesBeyondThePacketAreNeverRead)
    {
        LogCapture log;
        RegisterGamepadMaps(m_Context,
            "mappings { device: \"Bad Pad\""
            "  map { input: GAMEPAD_LTRIGGER type: GAMEPAD_TYPE_AXIS index: 32 }"
            "  map { input: GAMEPAD_LPAD_UP type: GAMEPAD_TYPE_HAT index: 4 hat_mask: 15 }"
            "  map { input: GAMEPAD_START type: GAMEPAD_TYPE_BUTTON index: 70 }"
            "  map { input: GAMEPAD_LSTICK_LEFT type: GAMEPAD_TYPE_BUTTON index: 50 }"
            "  map { input: GAMEPAD_LSTICK_UP type: GAMEPAD_TYPE_BUTTON index: 51 }"
            "  map { input: GAMEPAD_RPAD_DOWN type: GAMEPAD_TYPE_BUTTON index: 4 } }");
        std::string text = log.Text();
        EXPECT_NE(std::string::npos, text.find("axis 32 of GAMEPAD_LTRIGGER is beyond the device packet")) << text;
        EXPECT_NE(std::string::npos, text.find("hat 4 of GAMEPAD_LPAD_UP is beyond the device packet")) << text;
        EXPECT_NE(std::string::npos, text.find("button 70 of GAMEPAD_START is beyond the device packet")) << text;

        qeTest::FakeJoystick& pad = m_Joysticks->Plug(0, "Bad Pad", "", 6, 1, 32);
        InitHid();
        Bind("gamepad_trigger { input: GAMEPAD_LTRIGGER action: \"trigger\" } "
             "gamepad_trigger { input: GAMEPAD_LPAD_UP action: \"up\" } "
             "gamepad_trigger { input: GAMEPAD_START action: \"start\" } "
             "gamepad_trigger { input: GAMEPAD_LSTICK_LEFT action: \"left\" } "
             "gamepad_trigger { input: GAMEPAD_RPAD_DOWN action: \"a\" }");
        // Source buttons 25 and 26 land on packet buttons 29 and 30 (after the
        // hat's four): the first word of button bits then reads as a float
        // of about 4e19.
        pad.m_Buttons[25] = pad.m_Buttons[26] = 1;
        for (int frame = 0; frame < 3; ++frame)
        {
            GamepadReported reported = Frame();
            EXPECT_EQ(0.0f, Value(reported, 0, "trigger")) << frame;
            EXPECT_EQ(0.0f, Value(reported, 0, "up")) << frame;
            EXPECT_EQ(0.0f, Value(reported, 0, "start")) << frame;
            EXPECT_EQ(0.0f, Value(reported, 0, "left")) << frame;
        }
        pad.m_Buttons[0] = 1;   // packet button 4, after the hat's
        EXPECT_EQ(1.0f, Value(Frame(), 0, "a"));
    }

    // Without registered configurations no gamepad gets a part.
    TEST_F(GamepadWindow, NoConfigurationsNoGamepadActions)
    {
        qeTest::FakeJoystick& pad = PlugPad(0, "Xbox Controller", XBOX_GUID);
        InitHid();
        Bind("gamepad_trigger { input: GAMEPAD_RPAD_DOWN action: \"a\" } "
             "gamepad_trigger { input: GAMEPAD_CONNECTED action: \"connected\" }");
        pad.m_Buttons[0] = 1;
        EXPECT_TRUE(Frame().empty());
        EXPECT_TRUE(m_Binding->m_GamepadBindings.Empty());
    }
}
