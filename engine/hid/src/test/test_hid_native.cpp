// Filling the HID context from a real window (Xvfb under scripts/test.sh),
// and the gamepad slots with a driver of the test's own.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <qesdk/hid/hid.h>
#include <qesdk/ylib/time.h>

#include "test_hid_window.h"

namespace
{
    // A gamepad driver whose devices are whatever the test says.
    struct FakeDriver
    {
        qeHID::GamepadDriver m_Driver;          // first: the HID layer hands this address back
        bool                 m_InitializeResult = true;
        int                  m_InitializeCount = 0;
        int                  m_FinalizeCount = 0;
        int                  m_DetectCount = 0;
        std::vector<uint32_t> m_Updated;        // slot indices in update order
        float                m_Axis0 = 0.0f;
        std::string          m_Name = "  Fake Pad  ";
        bool                 m_HasGUID = true;
        qeHID::Context*      m_Context = 0;
    };

    FakeDriver* Fake(qeHID::GamepadDriver* driver) { return (FakeDriver*) driver; }

    bool FakeInitialize(qeHID::Context* context, qeHID::GamepadDriver* driver)
    {
        ++Fake(driver)->m_InitializeCount;
        return Fake(driver)->m_InitializeResult;
    }
    void FakeFinalize(qeHID::Context*, qeHID::GamepadDriver* driver) { ++Fake(driver)->m_FinalizeCount; }
    void FakeUpdate(qeHID::Context* context, qeHID::GamepadDriver* driver, qeHID::Gamepad* gamepad)
    {
        Fake(driver)->m_Updated.push_back((uint32_t) (gamepad - context->m_Gamepads));
        qeHID::SetGamepadAxis(&gamepad->m_State, 0, Fake(driver)->m_Axis0);
        gamepad->m_AxisCount = 1;
    }
    void FakeDetect(qeHID::Context*, qeHID::GamepadDriver* driver) { ++Fake(driver)->m_DetectCount; }
    void FakeName(qeHID::Context*, qeHID::GamepadDriver* driver, qeHID::Gamepad*, char name[qeHID::MAX_GAMEPAD_NAME_LENGTH])
    {
        strncpy(name, Fake(driver)->m_Name.c_str(), qeHID::MAX_GAMEPAD_NAME_LENGTH - 1);
        name[qeHID::MAX_GAMEPAD_NAME_LENGTH - 1] = '\0';
    }
    bool FakeGUID(qeHID::Context*, qeHID::GamepadDriver* driver, qeHID::Gamepad*, qeHID::GamepadGUID* guid)
    {
        memset(guid, 0xAB, sizeof(*guid));
        return Fake(driver)->m_HasGUID;
    }

    void InitFake(FakeDriver* fake)
    {
        memset(&fake->m_Driver, 0, sizeof(fake->m_Driver));
        fake->m_Driver.m_Initialize = FakeInitialize;
        fake->m_Driver.m_Finalize = FakeFinalize;
        fake->m_Driver.m_Update = FakeUpdate;
        fake->m_Driver.m_DetectDevices = FakeDetect;
        fake->m_Driver.m_GetGamepadDeviceName = FakeName;
        fake->m_Driver.m_GetGamepadGUID = FakeGUID;
    }

    using namespace qeHIDTest;

    class HidNativeTest : public HIDWindowTest
    {
    protected:
        void SetUp() override
        {
            HIDWindowTest::SetUp();
            if (IsSkipped() || HasFatalFailure())
                return;
            NewContext();
            InitFake(&m_Fake);
        }

        std::string WindowId()
        {
            return std::to_string((unsigned long) (uintptr_t) qePlatform::GetNativeWindow(m_Window));
        }

        void ShowAndFocus()
        {
            m_InputLock.Acquire();
            qePlatform::ShowWindow(m_Window);
            ASSERT_EQ(0, qeTest::RunXdotool("windowfocus --sync " + WindowId()));
            for (int i = 0; i < 200 && !qePlatform::IsForegroundWindow(m_Window); ++i)
                usleep(10000);
            ASSERT_TRUE(qePlatform::IsForegroundWindow(m_Window));
        }

        // Updates until the condition holds (twenty seconds at most: the X
        // server of a loaded machine may take its time); *changed gets the
        // answer of the update in which it first held.
        template <typename Condition>
        bool UpdateUntil(Condition condition, bool* changed = 0)
        {
            for (uint64_t start = qeTime::GetMonotonicMicros(); qeTime::GetMonotonicMicros() - start < 20000000u;)
            {
                bool c = qeHID::Update(m_Context);
                if (condition())
                {
                    if (changed)
                        *changed = c;
                    return true;
                }
                usleep(10000);
            }
            return false;
        }

        bool KeyDown(uint32_t code)
        {
            qeHID::KeyboardState state;
            return qeHID::GetKeyboardState(qeHID::GetKeyboard(m_Context, 0), &state) && qeHID::GetKey(&state, code);
        }

        FakeDriver         m_Fake;
        qeTest::XInputLock m_InputLock;
    };
}

TEST(HidInit, NeedsAWindow)
{
    EXPECT_FALSE(qeHID::Init(nullptr));
    qeHID::Context* context = qeHID::NewContext(qeHID::NewContextParams());
    qeTest::LogCapture log;
    EXPECT_FALSE(qeHID::Init(context));
    EXPECT_TRUE(log.Contains("FATAL:HID: No window has been created."));
    EXPECT_EQ(nullptr, context->m_NativeContextUserData);
    qeHID::Final(context);
    qeHID::Final(nullptr);
    qeHID::DeleteContext(context);
}

// A key sent to the window with xdotool reaches the keyboard packet, and
// Update reports a change only in the frames in which something changed.
TEST_F(HidNativeTest, KeyFromTheServerAndChangedOnlyOnTheFrameThatChanged)
{
    ShowAndFocus();
    EXPECT_TRUE(qeHID::Update(m_Context));    // the first update compares against nothing
    EXPECT_FALSE(qeHID::Update(m_Context));
    EXPECT_TRUE(qeHID::IsKeyboardConnected(qeHID::GetKeyboard(m_Context, 0)));
    EXPECT_TRUE(qeHID::IsMouseConnected(qeHID::GetMouse(m_Context, 0)));
    EXPECT_FALSE(qeHID::IsTouchDeviceConnected(qeHID::GetTouchDevice(m_Context, 0)));
    EXPECT_FALSE(qeHID::IsAccelerometerConnected(m_Context));

    ASSERT_EQ(0, qeTest::RunXdotool("keydown a"));
    bool changed = false;
    ASSERT_TRUE(UpdateUntil([&] { return KeyDown(qeHID::KEY_A); }, &changed));
    EXPECT_TRUE(changed);
    // Held: no change.
    EXPECT_FALSE(qeHID::Update(m_Context));
    EXPECT_TRUE(KeyDown(qeHID::KEY_A));

    ASSERT_EQ(0, qeTest::RunXdotool("keyup a"));
    ASSERT_TRUE(UpdateUntil([&] { return !KeyDown(qeHID::KEY_A); }, &changed));
    EXPECT_TRUE(changed);

    // The typed character arrived as text.
    qeHID::TextState text;
    ASSERT_TRUE(qeHID::GetTextState(m_Context, &text));
    EXPECT_STREQ("a", text.m_Text);
    EXPECT_FALSE(KeyDown(313));

    // A special key through the translation table.
    ASSERT_EQ(0, qeTest::RunXdotool("keydown Escape"));
    EXPECT_TRUE(UpdateUntil([&] { return KeyDown(qeHID::KEY_ESC); }));
    ASSERT_EQ(0, qeTest::RunXdotool("keyup Escape"));
    EXPECT_TRUE(UpdateUntil([&] { return !KeyDown(qeHID::KEY_ESC); }));
}

TEST_F(HidNativeTest, MouseFromTheServer)
{
    ShowAndFocus();
    ASSERT_EQ(0, qeTest::RunXdotool("mousemove --window " + WindowId() + " 30 20"));
    qeHID::MouseState mouse;
    EXPECT_TRUE(UpdateUntil([&] {
        return qeHID::GetMouseState(qeHID::GetMouse(m_Context, 0), &mouse) && mouse.m_X == 30 && mouse.m_Y == 20;
    }));

    ASSERT_EQ(0, qeTest::RunXdotool("mousedown 3"));
    EXPECT_TRUE(UpdateUntil([&] {
        return qeHID::GetMouseState(qeHID::GetMouse(m_Context, 0), &mouse) && qeHID::GetMouseButton(&mouse, qeHID::MOUSE_BUTTON_RIGHT);
    }));
    ASSERT_EQ(0, qeTest::RunXdotool("mouseup 3"));

    ASSERT_EQ(0, qeTest::RunXdotool("click 4"));
    EXPECT_TRUE(UpdateUntil([&] {
        return qeHID::GetMouseState(qeHID::GetMouse(m_Context, 0), &mouse) && mouse.m_Wheel == 1;
    }));

    // Flipped scrolling: up decreases the wheel.
    qeHID::NewContextParams params;
    params.m_FlipScrollDirection = 1;
    NewContext(params);
    ASSERT_EQ(0, qeTest::RunXdotool("click 4"));
    EXPECT_TRUE(UpdateUntil([&] {
        return qeHID::GetMouseState(qeHID::GetMouse(m_Context, 0), &mouse) && mouse.m_Wheel == -2;
    }));
}

// A click or key tap whose press and release both reach the window between
// two updates (a touchpad's tap sends them together, a slow frame holds
// many) is seen: pressed in one update, released in a later one, once per
// tap.
TEST_F(HidNativeTest, TapBetweenTwoUpdatesIsPressedOnceAndReleased)
{
    ShowAndFocus();
    ASSERT_EQ(0, qeTest::RunXdotool("mousemove --sync --window " + WindowId() + " 40 30"));
    auto button = [this](uint32_t b) {
        return [this, b] {
            qeHID::MouseState mouse;
            return qeHID::GetMouseState(qeHID::GetMouse(m_Context, 0), &mouse) && qeHID::GetMouseButton(&mouse, b);
        };
    };
    auto key = [this](uint32_t code) { return [this, code] { return KeyDown(code); }; };
    const struct
    {
        const char*           m_Tap;   // xdotool commands: press and release at once
        std::function<bool()> m_Down;
    } taps[] = {
        {"mousedown 1 mouseup 1", button(qeHID::MOUSE_BUTTON_LEFT)},
        {"mousedown 3 mouseup 3", button(qeHID::MOUSE_BUTTON_RIGHT)},
        {"mousedown 1 mouseup 1", button(qeHID::MOUSE_BUTTON_LEFT)},
        {"keydown b keyup b", key(qeHID::KEY_B)},
        {"keydown Return keyup Return", key(qeHID::KEY_ENTER)},
    };
    for (const auto& tap : taps)
    {
        for (int i = 0; i < 5; ++i)   // anything still queued is read
        {
            qeHID::Update(m_Context);
            usleep(10000);
        }
        ASSERT_EQ(0, qeTest::RunXdotool(tap.m_Tap));
        usleep(100000);   // both events are on their way to the window before the next update
        // Updated until the press has come and gone (or a deadline passed),
        // then a while longer: no second press may follow.
        std::vector<bool> down;
        int presses = 0;
        int after = 0;
        for (uint64_t start = qeTime::GetMonotonicMicros(); after < 30 && qeTime::GetMonotonicMicros() - start < 20000000u;)
        {
            qeHID::Update(m_Context);
            down.push_back(tap.m_Down());
            size_t i = down.size() - 1;
            presses += down[i] && (i == 0 || !down[i - 1]);
            after += presses > 0 && !down[i];
            usleep(10000);
        }
        EXPECT_EQ(1, presses) << tap.m_Tap;
        EXPECT_FALSE(down.back()) << tap.m_Tap;
    }
}

TEST_F(HidNativeTest, IgnoredDevicesStayDisconnected)
{
    qeHID::NewContextParams params;
    params.m_IgnoreKeyboard = 1;
    params.m_IgnoreMouse = 1;
    NewContext(params);
    qeHID::Update(m_Context);
    qeHID::AddKeyboardChar(m_Context, 'x');
    qeHID::SetMarkedText(m_Context, "y");
    qeHID::KeyboardState keys;
    qeHID::MouseState mouse;
    qeHID::TextState text;
    qeHID::MarkedTextState marked;
    EXPECT_FALSE(qeHID::GetKeyboardState(qeHID::GetKeyboard(m_Context, 0), &keys));
    EXPECT_FALSE(qeHID::GetMouseState(qeHID::GetMouse(m_Context, 0), &mouse));
    EXPECT_FALSE(qeHID::GetTextState(m_Context, &text));
    EXPECT_FALSE(qeHID::GetMarkedTextState(m_Context, &marked));
}

TEST_F(HidNativeTest, CursorVisibility)
{
    EXPECT_TRUE(qeHID::GetCursorVisible(m_Context));
    qeHID::HideMouseCursor(m_Context);
    EXPECT_FALSE(qeHID::GetCursorVisible(m_Context));
    qeHID::ShowMouseCursor(m_Context);
    EXPECT_TRUE(qeHID::GetCursorVisible(m_Context));
}

TEST_F(HidNativeTest, DriversThatFailToInitializeAreLeftOut)
{
    qeTest::LogCapture log;
    m_Fake.m_InitializeResult = false;
    qeHID::InstallGamepadDriver(m_Context, &m_Fake.m_Driver, "Fake");
    EXPECT_TRUE(log.Contains("ERROR:HID: Unable to initialize gamepad driver 'Fake'"));
    EXPECT_EQ(0, m_Fake.m_DetectCount);
    qeHID::Update(m_Context);
    EXPECT_TRUE(m_Fake.m_Updated.empty());
}

TEST_F(HidNativeTest, SixteenGamepadSlots)
{
    qeHID::InstallGamepadDriver(m_Context, &m_Fake.m_Driver, "Fake");
    EXPECT_EQ(1, m_Fake.m_InitializeCount);
    EXPECT_EQ(1, m_Fake.m_DetectCount);   // devices present at start connect during install

    std::vector<qeHID::Gamepad*> slots;
    for (uint32_t i = 0; i < qeHID::MAX_GAMEPAD_COUNT; ++i)
    {
        qeHID::Gamepad* gamepad = qeHID::AllocateGamepad(m_Context, &m_Fake.m_Driver);
        ASSERT_EQ(qeHID::GetGamepad(m_Context, (uint8_t) i), gamepad);
        EXPECT_EQ(1u, gamepad->m_Driver);   // after the joystick driver Init installed
        EXPECT_EQ(1u, gamepad->m_LegacyLayout);
        slots.push_back(gamepad);
    }
    qeTest::LogCapture log;
    EXPECT_EQ(nullptr, qeHID::AllocateGamepad(m_Context, &m_Fake.m_Driver));
    EXPECT_TRUE(log.Contains("ERROR:HID: Unable to allocate a slot for a new gamepad, max capacity reached (16)."));

    // The lowest free slot is taken again.
    qeHID::ReleaseGamepad(m_Context, slots[5]);
    qeHID::ReleaseGamepad(m_Context, slots[9]);
    EXPECT_EQ(qeHID::DRIVER_HANDLE_FREE, slots[5]->m_Driver);
    qeHID::Update(m_Context);
    EXPECT_EQ(14u, m_Fake.m_Updated.size());
    EXPECT_EQ(0u, m_Fake.m_Updated.front());
    EXPECT_EQ(15u, m_Fake.m_Updated.back());
    EXPECT_EQ(slots[5], qeHID::AllocateGamepad(m_Context, &m_Fake.m_Driver));

    // Free slots answer without a driver.
    char name[qeHID::MAX_GAMEPAD_NAME_LENGTH] = "junk";
    qeHID::GamepadGUID guid;
    qeHID::GetGamepadDeviceName(m_Context, slots[9], name);
    EXPECT_STREQ("", name);
    EXPECT_FALSE(qeHID::GetGamepadGUID(m_Context, slots[9], &guid));
    EXPECT_EQ(0u, qeHID::GetGamepadCapabilities(m_Context, slots[9]));
    qeHID::SetGamepadMapping(m_Context, slots[9], "mapping");
    uint32_t user_id = 7;
    EXPECT_FALSE(qeHID::GetGamepadUserId(m_Context, slots[0], &user_id));

    // Owned slots ask the driver; optional operations default to nothing.
    EXPECT_TRUE(qeHID::GetGamepadGUID(m_Context, slots[0], &guid));
    EXPECT_EQ(0xAB, guid.m_Data[0]);
    EXPECT_EQ(0u, qeHID::GetGamepadCapabilities(m_Context, slots[0]));
    qeHID::SetGamepadMapping(m_Context, slots[0], "mapping");

    qeHID::Final(m_Context);
    EXPECT_EQ(1, m_Fake.m_FinalizeCount);
    EXPECT_EQ(nullptr, m_Context->m_NativeContextUserData);
}

TEST_F(HidNativeTest, DeviceNamesAreTrimmedAndNamelessGamepadsGetOne)
{
    qeHID::InstallGamepadDriver(m_Context, &m_Fake.m_Driver, "Fake");
    qeHID::Gamepad* gamepad = qeHID::AllocateGamepad(m_Context, &m_Fake.m_Driver);
    char name[qeHID::MAX_GAMEPAD_NAME_LENGTH];
    qeHID::GetGamepadDeviceName(m_Context, gamepad, name);
    EXPECT_STREQ("Fake Pad", name);

    // In legacy layout an empty name stays empty; in the standard layout a
    // device the driver has a GUID for is a "Game Controller".
    m_Fake.m_Name = "   ";
    qeHID::GetGamepadDeviceName(m_Context, gamepad, name);
    EXPECT_STREQ("", name);
    qeHID::SetGamepadLegacyLayout(gamepad, false);
    m_Fake.m_Name = "";
    qeHID::GetGamepadDeviceName(m_Context, gamepad, name);
    EXPECT_STREQ("Game Controller", name);
    m_Fake.m_HasGUID = false;
    qeHID::GetGamepadDeviceName(m_Context, gamepad, name);
    EXPECT_STREQ("", name);
}

TEST_F(HidNativeTest, ConnectivityGoesThroughTheCallback)
{
    qeHID::InstallGamepadDriver(m_Context, &m_Fake.m_Driver, "Fake");
    qeHID::Gamepad* first = qeHID::AllocateGamepad(m_Context, &m_Fake.m_Driver);
    qeHID::Gamepad* second = qeHID::AllocateGamepad(m_Context, &m_Fake.m_Driver);
    qeHID::GamepadState state;

    qeHID::SetGamepadConnectivity(m_Context, second, true);
    ASSERT_EQ(1u, m_Connectivity.m_Slots.size());
    EXPECT_EQ(1u, m_Connectivity.m_Slots[0]);
    EXPECT_TRUE(m_Connectivity.m_Connected[0]);
    EXPECT_TRUE(qeHID::IsGamepadConnected(second));
    ASSERT_TRUE(qeHID::GetGamepadState(second, &state));
    EXPECT_EQ(1u, state.m_GamepadConnected);

    // Connecting a connected slot asks nobody and changes nothing.
    qeHID::SetGamepadConnectivity(m_Context, second, true);
    EXPECT_EQ(1u, m_Connectivity.m_Slots.size());
    ASSERT_TRUE(qeHID::GetGamepadState(second, &state));
    EXPECT_EQ(0u, state.m_GamepadConnected);

    // A refused connection leaves the slot disconnected, without an event.
    qeTest::LogCapture log;
    m_Connectivity.m_Accept = false;
    qeHID::SetGamepadConnectivity(m_Context, first, true);
    EXPECT_FALSE(qeHID::IsGamepadConnected(first));
    ASSERT_TRUE(qeHID::GetGamepadState(first, &state));
    EXPECT_EQ(0u, state.m_GamepadConnected);
    EXPECT_TRUE(log.Contains("WARNING:HID: The connection for 'Fake Pad' was ignored by the callback function!"));

    // Without a callback the connection is recorded with a warning.
    qeHID::SetGamepadConnectivityCallback(m_Context, nullptr, &m_Connectivity);
    EXPECT_EQ(nullptr, m_Context->m_GamepadConnectivityUserData);
    qeHID::SetGamepadConnectivity(m_Context, first, true);
    EXPECT_TRUE(qeHID::IsGamepadConnected(first));
    EXPECT_TRUE(log.Contains("WARNING:HID: There was no callback function set to handle the gamepad connection!"));

    // Once the native part stopped, connections are recorded unasked.
    qeHID::SetGamepadConnectivityCallback(m_Context, OnConnectivity, &m_Connectivity);
    m_Connectivity.m_Slots.clear();
    qeHID::Final(m_Context);
    qeHID::SetGamepadConnectivity(m_Context, second, false);
    EXPECT_TRUE(m_Connectivity.m_Slots.empty());
    EXPECT_FALSE(qeHID::IsGamepadConnected(second));
    ASSERT_TRUE(qeHID::GetGamepadState(second, &state));
    EXPECT_EQ(1u, state.m_GamepadDisconnected);
}

TEST_F(HidNativeTest, GamepadChangesReportedOnlyInTheirFrame)
{
    qeHID::InstallGamepadDriver(m_Context, &m_Fake.m_Driver, "Fake");
    qeHID::Gamepad* gamepad = qeHID::AllocateGamepad(m_Context, &m_Fake.m_Driver);
    qeHID::SetGamepadConnectivity(m_Context, gamepad, true);
    qeHID::Update(m_Context);
    EXPECT_FALSE(qeHID::Update(m_Context));
    m_Fake.m_Axis0 = 0.75f;
    EXPECT_TRUE(qeHID::Update(m_Context));
    EXPECT_FALSE(qeHID::Update(m_Context));
    EXPECT_EQ(1u, qeHID::GetGamepadAxisCount(gamepad));
    qeHID::GamepadState state;
    ASSERT_TRUE(qeHID::GetGamepadState(gamepad, &state));
    EXPECT_EQ(0.75f, state.m_Axis[0]);
}
