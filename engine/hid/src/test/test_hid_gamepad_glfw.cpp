// The joystick driver over a real window (Xvfb under scripts/test.sh), fed by
// the test's own joysticks through the window layer.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <qesdk/hid/hid.h>
#include <qetest/joystick.h>

#include "hid/hid_private.h"
#include "test_hid_window.h"

namespace
{
    const char* XBOX_GUID    = "03000000aa0b0000cc0d000001000000";
    const char* GENERIC_GUID = "0300000011220000334400000a000000";

    using namespace qeHIDTest;

    class GLFWGamepadTest : public HIDWindowTest
    {
    protected:
        void SetUp() override
        {
            HIDWindowTest::SetUp();
            if (IsSkipped() || HasFatalFailure())
                return;
            m_Joysticks = new qeTest::FakeJoysticks();
        }

        void TearDown() override
        {
            DeleteContext();
            delete m_Joysticks;
            HIDWindowTest::TearDown();
        }

        // A context on the window, driven by the joystick driver alone.
        void NewContext()
        {
            HIDWindowTest::NewContext();
            ASSERT_EQ(1u, m_Context->m_NativeContextUserData->m_GamepadDrivers.Size());
        }

        qeHID::GamepadDriver* Driver() { return m_Context->m_NativeContextUserData->m_GamepadDrivers[0]; }

        // The slot's buttons after one update, as a list of 0/1.
        std::vector<int> Buttons(qeHID::Gamepad* gamepad)
        {
            qeHID::Update(m_Context);
            qeHID::GamepadState state;
            EXPECT_TRUE(qeHID::GetGamepadState(gamepad, &state));
            std::vector<int> buttons;
            for (uint32_t i = 0; i < qeHID::GetGamepadButtonCount(gamepad); ++i)
                buttons.push_back(qeHID::ReadGamepadButton(&state, i) ? 1 : 0);
            return buttons;
        }

        // Presses one source button alone and returns the packet's buttons.
        std::vector<int> PressOnly(int32_t id, qeHID::Gamepad* gamepad, uint32_t source)
        {
            std::vector<uint8_t>& buttons = m_Joysticks->m_Joysticks[id].m_Buttons;
            std::fill(buttons.begin(), buttons.end(), 0);
            buttons[source] = 1;
            return Buttons(gamepad);
        }

        static std::vector<int> Only(uint32_t count, int position)
        {
            std::vector<int> buttons(count, 0);
            if (position >= 0)
                buttons[position] = 1;
            return buttons;
        }

        qeTest::FakeJoysticks* m_Joysticks = 0;
    };
}

// Joysticks present at start connect during Init; later ones through GLFW's
// connection event. Names and GUIDs are GLFW's; only kind-1 names (Xbox,
// XInput) offer the standard layout.
TEST_F(GLFWGamepadTest, JoysticksConnectWithTheirNamesAndGUIDs)
{
    m_Joysticks->Plug(2, "Generic Pad", GENERIC_GUID, 4, 1, 12);
    NewContext();
    qeHID::Gamepad* generic = qeHID::GetGamepad(m_Context, 0);
    ASSERT_EQ(1u, m_Connectivity.m_Slots.size());
    EXPECT_EQ(0u, m_Connectivity.m_Slots[0]);
    EXPECT_TRUE(qeHID::IsGamepadConnected(generic));
    EXPECT_EQ(1u, generic->m_LegacyLayout);   // slots start in legacy layout

    m_Joysticks->Plug(5, "Controller (XInput STANDARD GAMEPAD)", "", 6, 1, 14);
    m_Joysticks->Connect(m_Window, 5);
    m_Joysticks->Plug(7, "", XBOX_GUID, 6, 1, 14).m_HasName = false;
    m_Joysticks->Connect(m_Window, 7);
    qeHID::Gamepad* xinput = qeHID::GetGamepad(m_Context, 1);
    qeHID::Gamepad* nameless = qeHID::GetGamepad(m_Context, 2);
    EXPECT_TRUE(qeHID::IsGamepadConnected(xinput));
    EXPECT_TRUE(qeHID::IsGamepadConnected(nameless));

    struct Case { qeHID::Gamepad* m_Gamepad; const char* m_Name; const char* m_GUID; uint32_t m_Capabilities; };
    const Case cases[] = {
        { generic,  "Generic Pad",                          GENERIC_GUID, 0 },
        { xinput,   "Controller (XInput STANDARD GAMEPAD)", nullptr,      qeHID::GAMEPAD_CAPABILITY_STANDARD_LAYOUT },
        { nameless, "_",                                    XBOX_GUID,    0 },
    };
    for (const Case& c : cases)
    {
        char name[qeHID::MAX_GAMEPAD_NAME_LENGTH];
        qeHID::GetGamepadDeviceName(m_Context, c.m_Gamepad, name);
        EXPECT_STREQ(c.m_Name, name);
        qeHID::GamepadGUID guid;
        EXPECT_EQ(c.m_GUID != nullptr, qeHID::GetGamepadGUID(m_Context, c.m_Gamepad, &guid)) << c.m_Name;
        if (c.m_GUID)
        {
            char text[qeHID::GAMEPAD_GUID_TEXT_LENGTH];
            qeHID::GamepadGUIDToString(&guid, text);
            EXPECT_STREQ(c.m_GUID, text);
        }
        EXPECT_EQ(c.m_Capabilities, qeHID::GetGamepadCapabilities(m_Context, c.m_Gamepad)) << c.m_Name;
    }

    // A GUID text that does not parse gives no GUID.
    m_Joysticks->m_Joysticks[2].m_GUID = "not-a-guid";
    qeHID::GamepadGUID guid;
    EXPECT_FALSE(qeHID::GetGamepadGUID(m_Context, generic, &guid));
}

// Not in legacy layout, an "Xbox Controller" reports twelve buttons: source
// buttons 0-3, 6-9, 4, 5 and two released ones; its axes stay as they are.
TEST_F(GLFWGamepadTest, XboxControllerInTheStandardLayout)
{
    m_Joysticks->Plug(0, "Xbox Controller", XBOX_GUID, 6, 1, 14);
    NewContext();
    qeHID::Gamepad* gamepad = qeHID::GetGamepad(m_Context, 0);
    EXPECT_EQ(qeHID::GAMEPAD_CAPABILITY_STANDARD_LAYOUT, qeHID::GetGamepadCapabilities(m_Context, gamepad));
    qeHID::SetGamepadLegacyLayout(gamepad, false);

    // source button -> packet button
    const int expected[14] = { 0, 1, 2, 3, 8, 9, 4, 5, 6, 7, -1, -1, -1, -1 };
    for (uint32_t source = 0; source < 14; ++source)
        EXPECT_EQ(Only(12, expected[source]), PressOnly(0, gamepad, source)) << "source button " << source;
    EXPECT_EQ(12u, qeHID::GetGamepadButtonCount(gamepad));

    m_Joysticks->m_Joysticks[0].m_Axes = { 0.5f, -0.25f, 0.75f, -1.0f, 1.0f, -0.5f };
    qeHID::Update(m_Context);
    qeHID::GamepadState state;
    ASSERT_TRUE(qeHID::GetGamepadState(gamepad, &state));
    EXPECT_EQ(6u, qeHID::GetGamepadAxisCount(gamepad));
    EXPECT_EQ(1u, qeHID::GetGamepadHatCount(gamepad));
    const float axes[] = { 0.5f, -0.25f, 0.75f, -1.0f, 1.0f, -0.5f };
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(axes[i], state.m_Axis[i]) << "axis " << i;
}

// In legacy layout the same controller with one hat reports sixteen buttons:
// the hat's up, down, left, right, then source buttons 7, 6, 8, 9, 4, 5, two
// released ones and source buttons 0-3; axes 1 and 3 are negated.
TEST_F(GLFWGamepadTest, XboxControllerInTheLegacyLayout)
{
    m_Joysticks->Plug(0, "Wireless Xbox Controller", XBOX_GUID, 6, 1, 14);
    NewContext();
    qeHID::Gamepad* gamepad = qeHID::GetGamepad(m_Context, 0);
    ASSERT_EQ(1u, gamepad->m_LegacyLayout);

    // Sources 10-13 are the hat's buttons in GLFW's order: up, right, down, left.
    const int expected[14] = { 12, 13, 14, 15, 8, 9, 5, 4, 6, 7, 0, 3, 1, 2 };
    for (uint32_t source = 0; source < 14; ++source)
        EXPECT_EQ(Only(16, expected[source]), PressOnly(0, gamepad, source)) << "source button " << source;

    m_Joysticks->m_Joysticks[0].m_Axes = { 0.5f, -0.25f, 0.75f, -1.0f, 1.0f, -0.5f };
    qeHID::Update(m_Context);
    qeHID::GamepadState state;
    ASSERT_TRUE(qeHID::GetGamepadState(gamepad, &state));
    const float axes[] = { 0.5f, 0.25f, 0.75f, 1.0f, 1.0f, -0.5f };
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(axes[i], state.m_Axis[i]) << "axis " << i;
}

// Other joysticks: in legacy layout the hat buttons move to the front (up,
// down, left, right), the rest follow unchanged; otherwise nothing moves.
TEST_F(GLFWGamepadTest, OtherJoysticksKeepTheirButtons)
{
    m_Joysticks->Plug(0, "Generic Pad", GENERIC_GUID, 2, 1, 7);
    NewContext();
    qeHID::Gamepad* gamepad = qeHID::GetGamepad(m_Context, 0);

    const int legacy[7] = { 4, 5, 6, 0, 3, 1, 2 };
    for (uint32_t source = 0; source < 7; ++source)
        EXPECT_EQ(Only(7, legacy[source]), PressOnly(0, gamepad, source)) << "source button " << source;

    qeHID::SetGamepadLegacyLayout(gamepad, false);
    for (uint32_t source = 0; source < 7; ++source)
        EXPECT_EQ(Only(7, (int) source), PressOnly(0, gamepad, source)) << "source button " << source;

    // A joystick that reports fewer buttons than its hats need (no hat
    // buttons) gets the hat's buttons from the hat byte in legacy layout.
    qeHID::SetGamepadLegacyLayout(gamepad, true);
    {
        qeTest::FakeJoystick& j = m_Joysticks->m_Joysticks[0];
        j.m_Hats.assign(2, 0);
        j.m_Buttons.assign(3, 0);
        j.m_Hats[1] = qeHID::HAT_LEFT | qeHID::HAT_UP;
        j.m_Buttons[2] = 1;
        const std::vector<int> expected = { 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1 };
        EXPECT_EQ(expected, Buttons(gamepad));
    }
}

// A disconnection event only marks the slot disconnected; the slot stays
// owned and a reconnection reuses it. A device scan that finds the joystick
// gone releases the slot.
TEST_F(GLFWGamepadTest, UnpluggingKeepsTheSlotUntilTheNextScan)
{
    m_Joysticks->Plug(3, "Generic Pad", GENERIC_GUID, 2, 0, 4);
    NewContext();
    qeHID::Gamepad* gamepad = qeHID::GetGamepad(m_Context, 0);
    qeHID::GamepadState state;
    ASSERT_TRUE(qeHID::GetGamepadState(gamepad, &state));
    EXPECT_EQ(1u, state.m_GamepadConnected);

    m_Joysticks->Unplug(m_Window, 3);
    EXPECT_FALSE(qeHID::IsGamepadConnected(gamepad));
    EXPECT_NE(qeHID::DRIVER_HANDLE_FREE, gamepad->m_Driver);
    ASSERT_TRUE(qeHID::GetGamepadState(gamepad, &state));
    EXPECT_EQ(1u, state.m_GamepadDisconnected);

    m_Joysticks->m_Joysticks[3].m_Present = true;
    m_Joysticks->Connect(m_Window, 3);
    EXPECT_TRUE(qeHID::IsGamepadConnected(gamepad));
    EXPECT_EQ(qeHID::GetGamepad(m_Context, 0), gamepad);

    // Gone at the next scan: disconnected and released.
    m_Joysticks->m_Joysticks[3].m_Present = false;
    Driver()->m_DetectDevices(m_Context, Driver());
    EXPECT_FALSE(qeHID::IsGamepadConnected(gamepad));
    EXPECT_EQ(qeHID::DRIVER_HANDLE_FREE, gamepad->m_Driver);
    const std::vector<bool> expected = { true, false, true, false };
    EXPECT_EQ(expected, m_Connectivity.m_Connected);

    // Events for joysticks the driver has no record of, or unknown events, do nothing.
    m_Joysticks->Unplug(m_Window, 9);
    qePlatform::SimulateGamepadEvent(m_Window, 3, qePlatform::GAMEPAD_EVENT_UNSUPPORTED);
    EXPECT_EQ(4u, m_Connectivity.m_Connected.size());
}

// Once finalised the driver hears no joystick events. It cannot start without
// an open window: that is logged, and the driver is left out and freed, so a
// later context creates it again.
TEST_F(GLFWGamepadTest, StopsListeningWhenFinalisedAndStartsOnlyWithAnOpenWindow)
{
    m_Joysticks->Plug(0, "Generic Pad", GENERIC_GUID, 2, 0, 4);
    NewContext();
    EXPECT_TRUE(qeHID::IsGamepadConnected(qeHID::GetGamepad(m_Context, 0)));
    qeHID::Final(m_Context);
    // A freed driver reached here would be a use after free under the sanitizers.
    m_Joysticks->Plug(1, "Generic Pad", GENERIC_GUID, 2, 0, 4);
    m_Joysticks->Connect(m_Window, 1);
    EXPECT_FALSE(qeHID::IsGamepadConnected(qeHID::GetGamepad(m_Context, 1)));
    qeHID::DeleteContext(m_Context);
    m_Context = 0;

    qePlatform::CloseWindow(m_Window);
    for (int round = 0; round < 2; ++round)
    {
        qeTest::LogCapture log;
        qeHID::Context* context = qeHID::NewContext(qeHID::NewContextParams());
        qeHID::SetWindow(context, m_Window);
        ASSERT_TRUE(qeHID::Init(context));
        EXPECT_TRUE(log.Contains("ERROR:HID: Unable to initialize gamepad driver 'GLFW'"));
        EXPECT_EQ(0u, context->m_NativeContextUserData->m_GamepadDrivers.Size());
        EXPECT_FALSE(qeHID::IsGamepadConnected(qeHID::GetGamepad(context, 0)));
        qeHID::Final(context);
        qeHID::DeleteContext(context);
    }
}
