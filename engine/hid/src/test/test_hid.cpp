// The HID context's packets and plain accessors (no window needed).
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <qesdk/hid/hid.h>
#include <qetest/display.h>

namespace
{
    // Each test gets a fresh context built from default parameters, with keyboard 0 connected by
    // hand. No window is set and neither Init nor Update is called, so a packet holds just what
    // the test writes through the setters. The mouse stays disconnected, and one test below relies
    // on that.
    class HidContextTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            qeHID::NewContextParams params;
            m_Context = qeHID::NewContext(params);
            qeHID::SetKeyboardConnected(qeHID::GetKeyboard(m_Context, 0), true);
        }
        void TearDown() override
        {
            qeHID::DeleteContext(m_Context);
        }

        std::string ReadText()
        {
            qeHID::TextState text;
            if (!qeHID::GetTextState(m_Context, &text))
                return "<none>";
            // The stored size must agree with the terminator, so the text can be used either as a
            // C string or as a pointer with a length.
            EXPECT_EQ(strlen(text.m_Text), text.m_Size);
            return std::string(text.m_Text, text.m_Size);
        }

        qeHID::Context* m_Context = 0;
    };
}

TEST(HidLayout, PacketsHaveTheirDocumentedSizes)
{
    // Key codes 32 to 351 are 320 bits, which is 40 bytes. The other sums work the same way:
    // sixteen touches of 24 bytes plus a 4-byte count make 388.
    EXPECT_EQ(40u, sizeof(qeHID::KeyboardState));
    EXPECT_EQ(16u, sizeof(qeHID::MouseState));
    EXPECT_EQ(32u * 4 + 8 + 4 + 4, sizeof(qeHID::GamepadState));
    EXPECT_EQ(24u, sizeof(qeHID::Touch));
    EXPECT_EQ(16u * 24 + 4, sizeof(qeHID::TouchDeviceState));
    EXPECT_EQ(260u, sizeof(qeHID::TextState));
    EXPECT_EQ(264u, sizeof(qeHID::MarkedTextState));
    EXPECT_EQ(sizeof(qeHID::GamepadState) + 4, sizeof(qeHID::Gamepad));

    // The connected flag is the top bit of the flag word.
    qeHID::Keyboard keyboard;
    // Clearing the whole device first means the word read below holds the connected bit and
    // nothing left over from the stack.
    memset(&keyboard, 0, sizeof(keyboard));
    keyboard.m_Connected = 1;
    uint32_t word;
    // The flag word directly follows the packet, so it is copied out from that offset as a plain
    // integer.
    memcpy(&word, (const char*) &keyboard + sizeof(keyboard.m_State), sizeof(word));
    EXPECT_EQ(0x80000000u, word);
}

TEST_F(HidContextTest, OutOfRangeDevicesAreNullAndReadersRefuseThem)
{
    // Each device kind is probed at its last valid index and then one past it: one keyboard, one
    // mouse, four touch devices and sixteen gamepads.
    EXPECT_NE(nullptr, qeHID::GetKeyboard(m_Context, 0));
    EXPECT_NE(nullptr, qeHID::GetMouse(m_Context, 0));
    EXPECT_NE(nullptr, qeHID::GetTouchDevice(m_Context, 3));
    EXPECT_NE(nullptr, qeHID::GetGamepad(m_Context, 15));
    EXPECT_EQ(nullptr, qeHID::GetKeyboard(m_Context, 1));
    EXPECT_EQ(nullptr, qeHID::GetMouse(m_Context, 1));
    EXPECT_EQ(nullptr, qeHID::GetTouchDevice(m_Context, 4));
    EXPECT_EQ(nullptr, qeHID::GetGamepad(m_Context, 16));
    EXPECT_EQ(nullptr, qeHID::GetKeyboard(nullptr, 0));

    qeHID::KeyboardState keys;
    qeHID::MouseState mouse;
    qeHID::TouchDeviceState touch;
    qeHID::GamepadState pad;
    // The null from an out-of-range lookup goes straight into the reader, which answers false.
    // Callers can therefore chain the two calls without a check between them.
    EXPECT_FALSE(qeHID::GetKeyboardState(qeHID::GetKeyboard(m_Context, 1), &keys));
    EXPECT_FALSE(qeHID::GetMouseState(qeHID::GetMouse(m_Context, 1), &mouse));
    EXPECT_FALSE(qeHID::GetTouchDeviceState(qeHID::GetTouchDevice(m_Context, 4), &touch));
    EXPECT_FALSE(qeHID::GetGamepadState(qeHID::GetGamepad(m_Context, 16), &pad));
    EXPECT_FALSE(qeHID::IsGamepadConnected(qeHID::GetGamepad(m_Context, 16)));
    // The keyboard is valid and connected here, so it is the null output packet alone that makes
    // the read fail.
    EXPECT_FALSE(qeHID::GetKeyboardState(qeHID::GetKeyboard(m_Context, 0), nullptr));
    EXPECT_FALSE(qeHID::GetKey(nullptr, qeHID::KEY_A));
    EXPECT_FALSE(qeHID::GetMouseButton(nullptr, 0));
    EXPECT_FALSE(qeHID::ReadGamepadButton(nullptr, 0));
    uint8_t hat;
    EXPECT_FALSE(qeHID::ReadGamepadHat(nullptr, 0, &hat));

    // Disconnected devices give no packet.
    EXPECT_FALSE(qeHID::GetMouseState(qeHID::GetMouse(m_Context, 0), &mouse));
    EXPECT_TRUE(qeHID::GetKeyboardState(qeHID::GetKeyboard(m_Context, 0), &keys));
}

TEST_F(HidContextTest, KeyBitsFollowTheCodes)
{
    qeHID::KeyboardState state;
    memset(&state, 0, sizeof(state));
    // 351 is the last code the packet can hold: (351 - 32) / 32 is word 9 and the remainder is bit
    // 31, the top bit of the tenth and last word.
    const uint32_t codes[] = { qeHID::KEY_SPACE, qeHID::KEY_A, qeHID::KEY_TILDE, qeHID::KEY_ESC, qeHID::KEY_F12,
                               qeHID::KEY_KP_ENTER, qeHID::KEY_BACK, 351 };
    for (uint32_t code : codes)
    {
        SCOPED_TRACE(code);
        qeHID::SetKey(&state, code, true);
        EXPECT_TRUE(qeHID::GetKey(&state, code));
        // This reads the raw words instead of going through GetKey, so SetKey and GetKey cannot
        // agree on a wrong bit position unnoticed.
        EXPECT_EQ(1u, (state.m_Keys[(code - 32) / 32] >> ((code - 32) % 32)) & 1);
        qeHID::SetKey(&state, code, false);
        EXPECT_FALSE(qeHID::GetKey(&state, code));
    }
    // Codes outside the packet are ignored, not written past it.
    qeHID::SetKey(&state, 31, true);
    qeHID::SetKey(&state, 352, true);
    // Every key set in the loop was released again, so a bit still set here could only come from
    // codes 31 or 352.
    for (uint32_t word : state.m_Keys)
        EXPECT_EQ(0u, word);
    EXPECT_FALSE(qeHID::GetKey(&state, 352));
}

TEST_F(HidContextTest, TextIsReadOnce)
{
    qeHID::AddKeyboardChar(m_Context, 'h');
    qeHID::AddKeyboardChar(m_Context, 'i');
    EXPECT_EQ("hi", ReadText());
    // The second read still succeeds, but with empty text: having nothing typed is not a failure
    // while the keyboard is connected.
    EXPECT_EQ("", ReadText());

    // No keyboard, no text.
    qeHID::AddKeyboardChar(m_Context, 'x');
    qeHID::SetKeyboardConnected(qeHID::GetKeyboard(m_Context, 0), false);
    EXPECT_EQ("<none>", ReadText());
}

// Characters keep their whole code point: those beyond U+FFFF (emoji) are
// four UTF-8 bytes, not the low 16 bits of the code point.
TEST_F(HidContextTest, CharactersAreEncodedWhole)
{
    struct Case
    {
        uint32_t    m_CodePoint;
        const char* m_Utf8;
    };
    // The cases cover one to four UTF-8 bytes. For example, 0x20AC splits into the bits 0010,
    // 000010 and 101100, giving E2 82 AC. 0xD800 is a surrogate and 0x110000 is one past the last
    // code point, so neither adds anything.
    const Case cases[] = {
        { 0x41,    "A" },
        { 0xE9,    "\xC3\xA9" },
        { 0x20AC,  "\xE2\x82\xAC" },
        { 0xFFFD,  "\xEF\xBF\xBD" },
        { 0x1F600, "\xF0\x9F\x98\x80" },
        { 0x10FFFF,"\xF4\x8F\xBF\xBF" },
        // Nothing for what has no UTF-8 form, nor for NUL.
        { 0xD800,  "" },
        { 0x110000,"" },
        { 0,       "" },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_CodePoint);
        qeHID::AddKeyboardChar(m_Context, c.m_CodePoint);
        // The read empties the buffer, so each case starts clean and a rejected code point shows
        // up as empty text.
        EXPECT_EQ(std::string(c.m_Utf8), ReadText());
    }
}

TEST_F(HidContextTest, TextBeyondTheBufferDropsWholeCharacters)
{
    // The buffer takes 255 bytes of text. After 253, a 4-byte character would make 257 and is
    // dropped, yet a later 2-byte one still fits exactly. One dropped character does not close the
    // buffer to shorter ones.
    for (int i = 0; i < 253; ++i)
        qeHID::AddKeyboardChar(m_Context, 'a');
    qeHID::AddKeyboardChar(m_Context, 0x1F600);   // 4 bytes do not fit the 2 left
    qeHID::AddKeyboardChar(m_Context, 0xE9);      // 2 bytes do
    qeHID::AddKeyboardChar(m_Context, 'z');       // the buffer is full
    std::string text = ReadText();
    ASSERT_EQ(255u, text.size());
    EXPECT_EQ(std::string(253, 'a') + "\xC3\xA9", text);
}

TEST_F(HidContextTest, MarkedTextIsReadOnceAndCutAtACharacter)
{
    qeHID::MarkedTextState marked;
    // The read succeeds even when no marked text was set, so callers must look at m_HasText and
    // not just at the return value.
    EXPECT_TRUE(qeHID::GetMarkedTextState(m_Context, &marked));
    EXPECT_EQ(0u, marked.m_HasText);

    qeHID::SetMarkedText(m_Context, "ni");
    ASSERT_TRUE(qeHID::GetMarkedTextState(m_Context, &marked));
    EXPECT_STREQ("ni", marked.m_Text);
    EXPECT_EQ(2u, marked.m_Size);
    EXPECT_EQ(1u, marked.m_HasText);
    ASSERT_TRUE(qeHID::GetMarkedTextState(m_Context, &marked));
    EXPECT_EQ(0u, marked.m_Size);
    EXPECT_EQ(0u, marked.m_HasText);

    // 254 bytes and a 3-byte character: the character does not fit whole.
    std::string long_text = std::string(254, 'm') + "\xE2\x82\xAC";
    // The total would be 257 bytes against room for 255. Cutting at the byte limit would leave a
    // lone 0xE2 at the end, so the text stops at 254.
    qeHID::SetMarkedText(m_Context, long_text.c_str());
    ASSERT_TRUE(qeHID::GetMarkedTextState(m_Context, &marked));
    EXPECT_EQ(std::string(254, 'm'), std::string(marked.m_Text));
    EXPECT_EQ(254u, marked.m_Size);
}

TEST_F(HidContextTest, GamepadEventsAreReadOnce)
{
    qeHID::Gamepad* gamepad = qeHID::GetGamepad(m_Context, 3);
    qeHID::SetGamepadAxis(&gamepad->m_State, 2, 0.5f);
    // Button 40 lies beyond the first 32 bits. An index that wrapped at 32 would set button 8
    // instead, which is why button 8 is checked below.
    qeHID::SetGamepadButton(&gamepad->m_State, 40, true);
    gamepad->m_State.m_Hat[1] = qeHID::HAT_UP | qeHID::HAT_LEFT;
    qeHID::MarkGamepadConnectivity(m_Context, 3, true);

    qeHID::GamepadState state;
    ASSERT_TRUE(qeHID::GetGamepadState(gamepad, &state));   // whatever the connection
    EXPECT_EQ(1u, state.m_GamepadConnected);
    EXPECT_EQ(0u, state.m_GamepadDisconnected);
    EXPECT_EQ(0.5f, state.m_Axis[2]);
    EXPECT_TRUE(qeHID::ReadGamepadButton(&state, 40));
    EXPECT_FALSE(qeHID::ReadGamepadButton(&state, 8));
    uint8_t hat = 0;
    EXPECT_TRUE(qeHID::ReadGamepadHat(&state, 1, &hat));
    EXPECT_EQ(qeHID::HAT_UP | qeHID::HAT_LEFT, hat);

    // The first read cleared the connection event, so a second read without a new event reports
    // neither flag.
    ASSERT_TRUE(qeHID::GetGamepadState(gamepad, &state));
    EXPECT_EQ(0u, state.m_GamepadConnected);
    EXPECT_EQ(0u, state.m_GamepadDisconnected);

    qeHID::MarkGamepadConnectivity(m_Context, 3, false);
    ASSERT_TRUE(qeHID::GetGamepadState(gamepad, &state));
    EXPECT_EQ(0u, state.m_GamepadConnected);
    EXPECT_EQ(1u, state.m_GamepadDisconnected);
}

TEST_F(HidContextTest, TouchesNeedAConnectedDeviceAndStopAtSixteen)
{
    qeHID::TouchDevice* device = qeHID::GetTouchDevice(m_Context, 0);
    // The device is not connected yet, so this touch is dropped and the count stays at zero.
    qeHID::AddTouch(device, 1, 2, 3, qeHID::PHASE_BEGAN);
    EXPECT_EQ(0u, device->m_State.m_TouchCount);

    qeHID::SetTouchDeviceConnected(device, true);
    const qeHID::Phase phases[] = { qeHID::PHASE_BEGAN, qeHID::PHASE_MOVED, qeHID::PHASE_ENDED, qeHID::PHASE_CANCELLED };
    // The phases repeat every four touches, so touch 0 began, touch 2 ended and touch 3 was
    // cancelled. The seventeenth touch finds the packet full and is dropped.
    for (uint32_t i = 0; i < 17; ++i)
        qeHID::AddTouch(device, (int32_t) i * 10, (int32_t) i * 20, i, phases[i % 4]);
    qeHID::TouchDeviceState state;
    ASSERT_TRUE(qeHID::GetTouchDeviceState(device, &state));
    EXPECT_EQ(16u, state.m_TouchCount);

    int32_t x, y;
    uint32_t id;
    bool pressed = false, released = false;
    ASSERT_TRUE(qeHID::GetTouch(&state, 0, &x, &y, &id, &pressed, &released));
    EXPECT_EQ(0, x);
    EXPECT_TRUE(pressed);
    EXPECT_FALSE(released);
    ASSERT_TRUE(qeHID::GetTouch(&state, 2, &x, &y, &id, &pressed, &released));
    EXPECT_EQ(20, x);
    EXPECT_EQ(40, y);
    EXPECT_EQ(2u, id);
    EXPECT_FALSE(pressed);
    EXPECT_TRUE(released);
    // Touch 3 was cancelled, and a cancelled touch counts as released just like an ended one.
    ASSERT_TRUE(qeHID::GetTouch(&state, 3, &x, &y, &id, &pressed, &released));
    EXPECT_TRUE(released);
    // The pressed and released outputs may be left out, but a null position output makes the call
    // fail.
    EXPECT_TRUE(qeHID::GetTouch(&state, 15, &x, &y, &id));
    EXPECT_FALSE(qeHID::GetTouch(&state, 16, &x, &y, &id));
    EXPECT_FALSE(qeHID::GetTouch(&state, 0, nullptr, &y, &id));

    qeHID::ClearTouches(device);
    EXPECT_EQ(0u, device->m_State.m_TouchCount);
}

TEST(HidGUID, TextFormRoundTrips)
{
    qeHID::GamepadGUID guid;
    for (uint32_t i = 0; i < 16; ++i)
        guid.m_Data[i] = (uint8_t) (i * 17 + 0x0A);
    char text[qeHID::GAMEPAD_GUID_TEXT_LENGTH];
    qeHID::GamepadGUIDToString(&guid, text);
    EXPECT_STREQ("0a1b2c3d4e5f708192a3b4c5d6e7f809", text);

    qeHID::GamepadGUID parsed;
    ASSERT_TRUE(qeHID::GamepadGUIDFromString(text, &parsed));
    EXPECT_EQ(0, memcmp(&guid, &parsed, sizeof(guid)));
    // Text is written in lower case, but upper-case digits parse to the same bytes.
    ASSERT_TRUE(qeHID::GamepadGUIDFromString("0A1B2C3D4E5F708192A3B4C5D6E7F809", &parsed));
    EXPECT_EQ(0, memcmp(&guid, &parsed, sizeof(guid)));
}

TEST(HidGUID, MalformedTextLeavesAZeroGUID)
{
    const char* bad[] = {
        "0a1b2c3d4e5f708192a3b4c5d6e7f80",     // 31 characters
        "0a1b2c3d4e5f708192a3b4c5d6e7f8090",   // 33
        "0a1b2c3d4e5f708192a3b4c5d6e7f80g",    // not a hexadecimal digit
        "0a1b2c3d4e5f 08192a3b4c5d6e7f809",
        "",
        nullptr,
    };
    const qeHID::GamepadGUID zero = {};
    for (const char* text : bad)
    {
        SCOPED_TRACE(text ? text : "(null)");
        qeHID::GamepadGUID guid;
        // The 0xFF fill proves that a failed parse writes zeros itself, even when most of the
        // digits before the bad one were valid.
        memset(&guid, 0xFF, sizeof(guid));
        EXPECT_FALSE(qeHID::GamepadGUIDFromString(text, &guid));
        EXPECT_EQ(0, memcmp(&zero, &guid, sizeof(guid)));
    }
}

TEST(HidGUID, Crc16IsArc)
{
    // 0xBB3D is the published check value of CRC-16/ARC for this string. That variant has no final
    // inversion, so a result can be passed back as the next start value.
    EXPECT_EQ(0xBB3D, qeHID::Crc16(0, "123456789"));
    EXPECT_EQ(0xBB3D, qeHID::Crc16(0, "123456789", 9));
    // Continued from a start value, as names are checksummed piece by piece.
    EXPECT_EQ(0xBB3D, qeHID::Crc16(qeHID::Crc16(0, "1234"), "56789"));
    // Null text leaves the start value unchanged.
    EXPECT_EQ(0x1234, qeHID::Crc16(0x1234, (const char*) nullptr));
    EXPECT_EQ(0, qeHID::Crc16(0, ""));
}

TEST(HidTranslation, PlatformKeysAndButtons)
{
    struct Case
    {
        uint32_t m_Code;
        int32_t  m_WindowKey;
    };
    // Window key numbers are those of GLFW 3.
    const Case cases[] = {
        { qeHID::KEY_SPACE, 32 }, { qeHID::KEY_A, 65 }, { qeHID::KEY_TILDE, 126 },
        { qeHID::KEY_ESC, 256 }, { qeHID::KEY_F1, 290 }, { qeHID::KEY_F12, 301 },
        { qeHID::KEY_UP, 265 }, { qeHID::KEY_DOWN, 264 }, { qeHID::KEY_LEFT, 263 }, { qeHID::KEY_RIGHT, 262 },
        { qeHID::KEY_LSHIFT, 340 }, { qeHID::KEY_RSHIFT, 344 }, { qeHID::KEY_LCTRL, 341 }, { qeHID::KEY_RCTRL, 345 },
        { qeHID::KEY_LALT, 342 }, { qeHID::KEY_RALT, 346 }, { qeHID::KEY_TAB, 258 }, { qeHID::KEY_ENTER, 257 },
        { qeHID::KEY_BACKSPACE, 259 }, { qeHID::KEY_INSERT, 260 }, { qeHID::KEY_DEL, 261 },
        { qeHID::KEY_PAGEUP, 266 }, { qeHID::KEY_PAGEDOWN, 267 }, { qeHID::KEY_HOME, 268 }, { qeHID::KEY_END, 269 },
        { qeHID::KEY_KP_0, 320 }, { qeHID::KEY_KP_9, 329 }, { qeHID::KEY_KP_DIVIDE, 331 }, { qeHID::KEY_KP_MULTIPLY, 332 },
        { qeHID::KEY_KP_SUBTRACT, 333 }, { qeHID::KEY_KP_ADD, 334 }, { qeHID::KEY_KP_DECIMAL, 330 },
        { qeHID::KEY_KP_EQUAL, 336 }, { qeHID::KEY_KP_ENTER, 335 }, { qeHID::KEY_KP_NUM_LOCK, 282 },
        { qeHID::KEY_CAPS_LOCK, 280 }, { qeHID::KEY_SCROLL_LOCK, 281 }, { qeHID::KEY_PAUSE, 284 },
        { qeHID::KEY_LSUPER, 343 }, { qeHID::KEY_RSUPER, 347 }, { qeHID::KEY_MENU, 348 },
        { qeHID::KEY_BACK, -1 }, { 313, -1 }, { 344, -1 },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.m_Code);
        // The function takes an index counted from the first key code, 32, not the code itself.
        // Codes without a window key give -1.
        EXPECT_EQ(c.m_WindowKey, qeHID::GetPlatformKey(c.m_Code - 32));
    }
    for (uint32_t b = 0; b < qeHID::MAX_MOUSE_BUTTON_COUNT; ++b)
        EXPECT_EQ((int32_t) b, qeHID::GetPlatformMouseButton(b));
}

TEST_F(HidContextTest, StateHashFollowsEveryDevice)
{
    uint64_t start = qeHID::HashState(m_Context);
    // Each hash is compared with the one just before it, so every step must change the result by
    // itself. Gamepad 15 is the last slot and was never connected, yet its axis still counts.
    qeHID::SetKey(&qeHID::GetKeyboard(m_Context, 0)->m_State, qeHID::KEY_A, true);
    uint64_t with_key = qeHID::HashState(m_Context);
    EXPECT_NE(start, with_key);
    qeHID::SetGamepadAxis(&qeHID::GetGamepad(m_Context, 15)->m_State, 0, 0.25f);
    uint64_t with_axis = qeHID::HashState(m_Context);
    EXPECT_NE(with_key, with_axis);
    qeHID::AddKeyboardChar(m_Context, 'q');
    EXPECT_NE(with_axis, qeHID::HashState(m_Context));
    // Hashing must not consume the pending text or change any state, or two calls in a row would
    // differ.
    EXPECT_EQ(qeHID::HashState(m_Context), qeHID::HashState(m_Context));
}

TEST_F(HidContextTest, UnknownVirtualKeyboardTypeIsLogged)
{
    // The capture has to exist before the call whose warning it should catch.
    qeTest::LogCapture log;
    qeHID::ShowKeyboard(m_Context, 7, true);
    EXPECT_TRUE(log.Contains("WARNING:HID: Unknown keyboard type 7"));
    // These calls have no result to check; the test only requires that they return on a context
    // without a window.
    qeHID::ShowKeyboard(m_Context, qeHID::KEYBOARD_TYPE_EMAIL, false);
    qeHID::HideKeyboard(m_Context);
    qeHID::ResetKeyboard(m_Context);
}
