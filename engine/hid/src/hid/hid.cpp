// The HID context, its device packets and their plain accessors. Filling the
// context from the platform is hid_native.cpp.
#include "hid_private.h"

#include <stdlib.h>
#include <string.h>

#include <qesdk/platform/window.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>

namespace qeHID
{
    // The lowest code that SetKey and GetKey accept. It is subtracted to get the bit index, so
    // code 32 is bit 0, and code 65 is bit 33, the second bit of the second word.
    static const uint32_t FIRST_KEY_CODE = 32;

    // The caller owns the result and gives it back through DeleteContext. The settings are copied
    // out of params, which need not outlive the call.
    Context* NewContext(const NewContextParams& params)
    {
        // The zero fill is part of the setup: every device starts disconnected, with no touches
        // and no text. It also clears the padding between fields, which HashState reads along with
        // the data.
        Context* context = (Context*) calloc(1, sizeof(Context));
        context->m_IgnoreMouse         = params.m_IgnoreMouse;
        context->m_IgnoreKeyboard      = params.m_IgnoreKeyboard;
        context->m_IgnoreGamepads      = params.m_IgnoreGamepads;
        context->m_IgnoreTouchDevice   = params.m_IgnoreTouchDevice;
        context->m_IgnoreAcceleration  = params.m_IgnoreAcceleration;
        context->m_FlipScrollDirection = params.m_FlipScrollDirection;
        // Zero would name the first driver: slots start free, so that nothing
        // reaches a driver list that does not exist yet.
        for (uint32_t i = 0; i < MAX_GAMEPAD_COUNT; ++i)
            context->m_Gamepads[i].m_Driver = DRIVER_HANDLE_FREE;
        return context;
    }

    // Frees the record alone; the window stays with its owner. Pointers from GetKeyboard,
    // GetGamepad and the like point into this block and must not be used afterwards.
    void DeleteContext(Context* context)
    {
        free(context);
    }

    // Only stores the handle. The virtual keyboard, cursor and accelerometer calls below pass it
    // on to the platform, so it has to be set before them.
    void SetWindow(Context* context, qePlatform::HWindow window)
    {
        if (context)
            context->m_Window = window;
    }

    void SetGamepadConnectivityCallback(Context* context, GamepadConnectivityCallback callback, void* user_data)
    {
        if (!context)
            return;
        context->m_GamepadConnectivityCallback = callback;
        // Removing the callback drops its user data too, so no pointer to something the caller may
        // already have freed stays behind.
        context->m_GamepadConnectivityUserData = callback ? user_data : 0;
    }

    // ------------------------------------------------------------------
    // Device records

    Keyboard* GetKeyboard(Context* context, uint8_t index)
    {
        // The result points into the context, not to a copy, and stays valid until DeleteContext.
        // A missing context or an index past the last slot gives null, which the accessors below
        // accept; a slot with no device behind it is still returned.
        return context && index < MAX_KEYBOARD_COUNT ? &context->m_Keyboards[index] : 0;
    }

    Mouse* GetMouse(Context* context, uint8_t index)
    {
        return context && index < MAX_MOUSE_COUNT ? &context->m_Mice[index] : 0;
    }

    TouchDevice* GetTouchDevice(Context* context, uint8_t index)
    {
        return context && index < MAX_TOUCH_DEVICE_COUNT ? &context->m_TouchDevices[index] : 0;
    }

    Gamepad* GetGamepad(Context* context, uint8_t index)
    {
        return context && index < MAX_GAMEPAD_COUNT ? &context->m_Gamepads[index] : 0;
    }

    // Null counts as not connected, so the result of GetKeyboard and its siblings can be passed in
    // unchecked.
    bool IsKeyboardConnected(Keyboard* keyboard)         { return keyboard && keyboard->m_Connected; }
    bool IsMouseConnected(Mouse* mouse)                  { return mouse && mouse->m_Connected; }
    bool IsTouchDeviceConnected(TouchDevice* device)     { return device && device->m_Connected; }
    bool IsGamepadConnected(Gamepad* gamepad)            { return gamepad && gamepad->m_Connected; }
    bool IsAccelerometerConnected(Context* context)      { return context && context->m_AccelerometerConnected; }

    // The counts as stored on the record; null has none, so a loop over them does not run.
    uint32_t GetGamepadAxisCount(Gamepad* gamepad)       { return gamepad ? gamepad->m_AxisCount : 0; }
    uint32_t GetGamepadButtonCount(Gamepad* gamepad)     { return gamepad ? gamepad->m_ButtonCount : 0; }
    uint32_t GetGamepadHatCount(Gamepad* gamepad)        { return gamepad ? gamepad->m_HatCount : 0; }

    void SetGamepadLegacyLayout(Gamepad* gamepad, bool on)
    {
        if (gamepad)
            gamepad->m_LegacyLayout = on ? 1 : 0;
    }

    // Changes the flag and nothing else: m_State keeps its last packet, which can be read again
    // once the flag is back. The flag of keyboard 0 also decides whether typed and marked text can
    // be read.
    void SetKeyboardConnected(Keyboard* keyboard, bool connected)
    {
        if (keyboard)
            keyboard->m_Connected = connected ? 1 : 0;
    }

    void SetMouseConnected(Mouse* mouse, bool connected)
    {
        if (mouse)
            mouse->m_Connected = connected ? 1 : 0;
    }

    // Has to be set before touches are added, since AddTouch and ClearTouches ignore a device that
    // is not connected.
    void SetTouchDeviceConnected(TouchDevice* device, bool connected)
    {
        if (device)
            device->m_Connected = connected ? 1 : 0;
    }

    // ------------------------------------------------------------------
    // Reading packets

    bool GetKeyboardState(Keyboard* keyboard, KeyboardState* out)
    {
        // On failure out is left as it was, so the caller must look at the result before using the
        // packet. The other readers below follow the same rule.
        if (!keyboard || !out || !keyboard->m_Connected)
            return false;
        *out = keyboard->m_State;
        return true;
    }

    bool GetMouseState(Mouse* mouse, MouseState* out)
    {
        if (!mouse || !out || !mouse->m_Connected)
            return false;
        *out = mouse->m_State;
        return true;
    }

    bool GetTouchDeviceState(TouchDevice* device, TouchDeviceState* out)
    {
        if (!device || !out || !device->m_Connected)
            return false;
        *out = device->m_State;
        return true;
    }

    // Unlike the keyboard, mouse and touch readers, this one does not ask for m_Connected: the
    // disconnect event has to be readable after the gamepad is gone.
    bool GetGamepadState(Gamepad* gamepad, GamepadState* out)
    {
        if (!gamepad || !out)
            return false;
        *out = gamepad->m_State;
        // Each connectivity event is read once.
        gamepad->m_State.m_GamepadDisconnected = 0;
        // Cleared in the stored packet after the copy was made, so this caller sees the event and
        // the next one does not.
        gamepad->m_State.m_GamepadConnected = 0;
        return true;
    }

    // Reading consumes the text: it is copied out and the buffer starts over. While keyboard 0 is
    // disconnected nothing is consumed, and what was typed waits for a later read.
    bool GetTextState(Context* context, TextState* out)
    {
        if (!context || !out || !context->m_Keyboards[0].m_Connected)
            return false;
        *out = context->m_TextState;
        // Only the length and the first byte are reset. The older bytes stay in the buffer and
        // still count in HashState.
        context->m_TextState.m_Size = 0;
        context->m_TextState.m_Text[0] = '\0';
        return true;
    }

    bool GetMarkedTextState(Context* context, MarkedTextState* out)
    {
        if (!context || !out || !context->m_Keyboards[0].m_Connected)
            return false;
        *out = context->m_MarkedTextState;
        context->m_MarkedTextState.m_Size = 0;
        context->m_MarkedTextState.m_Text[0] = '\0';
        // Tells no marked text apart from an empty one: SetMarkedText with an empty string leaves
        // the size at 0 but sets this flag to 1.
        context->m_MarkedTextState.m_HasText = 0;
        return true;
    }

    // Succeeds without an accelerometer as well and then gives zeros until the first
    // SetAcceleration. IsAccelerometerConnected tells the two cases apart. The sample is not
    // consumed by reading.
    bool GetAccelerationState(Context* context, AccelerationState* out)
    {
        if (!context || !out)
            return false;
        *out = context->m_AccelerationState;
        return true;
    }

    bool GetKey(const KeyboardState* state, uint32_t code)
    {
        // The lower bound has to be checked before the subtraction: the codes are unsigned, so 31
        // - 32 would wrap to a huge index.
        if (!state || code < FIRST_KEY_CODE || code >= FIRST_KEY_CODE + MAX_KEY_COUNT)
            return false;
        uint32_t bit = code - FIRST_KEY_CODE;
        // One bit per key in words of 32: code 65 is bit 33, found in word 1 at position 1.
        return (state->m_Keys[bit / 32] >> (bit % 32)) & 1;
    }

    bool GetMouseButton(const MouseState* state, uint32_t button)
    {
        // Also keeps the shift defined: C++ gives no meaning to shifting a 32-bit value by 32 or
        // more.
        if (!state || button >= 32)
            return false;
        return (state->m_Buttons >> button) & 1;
    }

    bool ReadGamepadButton(const GamepadState* state, uint32_t button)
    {
        if (!state || button >= MAX_GAMEPAD_BUTTON_COUNT)
            return false;
        // Buttons are packed like keys but start at 0, so button 40 would be bit 8 of word 1.
        return (state->m_Buttons[button / 32] >> (button % 32)) & 1;
    }

    // The result says whether the hat index exists; the position itself goes to out, which stays
    // untouched on failure.
    bool ReadGamepadHat(const GamepadState* state, uint32_t hat, uint8_t* out)
    {
        if (!state || !out || hat >= MAX_GAMEPAD_HAT_COUNT)
            return false;
        *out = state->m_Hat[hat];
        return true;
    }

    bool GetTouch(const TouchDeviceState* state, uint32_t index, int32_t* x, int32_t* y, uint32_t* id, bool* pressed, bool* released)
    {
        // Two upper limits: the count says how many touches are valid, and the array size guards
        // the read if a packet carries a larger count. The pressed and released pointers may be
        // null, the others may not.
        if (!state || !x || !y || !id || index >= state->m_TouchCount || index >= MAX_TOUCH_COUNT)
            return false;
        const Touch& touch = state->m_Touch[index];
        *x  = touch.m_X;
        *y  = touch.m_Y;
        *id = (uint32_t) touch.m_Id;
        if (pressed)
            *pressed = touch.m_Phase == PHASE_BEGAN;
        // A cancelled touch counts as released, so code that tracks presses always gets an end. In
        // phases other than these and PHASE_BEGAN, pressed and released are both false.
        if (released)
            *released = touch.m_Phase == PHASE_ENDED || touch.m_Phase == PHASE_CANCELLED;
        return true;
    }

    // ------------------------------------------------------------------
    // Writing packets

    void SetKey(KeyboardState* state, uint32_t code, bool pressed)
    {
        // Codes outside the range are dropped silently, by the same test as in GetKey, so what can
        // be written can also be read.
        if (!state || code < FIRST_KEY_CODE || code >= FIRST_KEY_CODE + MAX_KEY_COUNT)
            return;
        uint32_t bit = code - FIRST_KEY_CODE;
        // The mask changes one key and leaves the other 31 in its word alone.
        uint32_t mask = 1u << (bit % 32);
        if (pressed)
            state->m_Keys[bit / 32] |= mask;
        else
            state->m_Keys[bit / 32] &= ~mask;
    }

    void SetMouseButton(MouseState* state, uint32_t button, bool pressed)
    {
        if (!state || button >= 32)
            return;
        // Works on a single bit, so buttons already held keep their state.
        if (pressed)
            state->m_Buttons |= 1u << button;
        else
            state->m_Buttons &= ~(1u << button);
    }

    void SetMousePosition(MouseState* state, int32_t x, int32_t y)
    {
        if (!state)
            return;
        state->m_X = x;
        state->m_Y = y;
    }

    void SetMouseWheel(MouseState* state, int32_t wheel)
    {
        // Replaces the stored value; adding up steps is left to the caller.
        if (state)
            state->m_Wheel = wheel;
    }

    void SetGamepadButton(GamepadState* state, uint32_t button, bool pressed)
    {
        if (!state || button >= MAX_GAMEPAD_BUTTON_COUNT)
            return;
        uint32_t mask = 1u << (button % 32);
        if (pressed)
            state->m_Buttons[button / 32] |= mask;
        else
            state->m_Buttons[button / 32] &= ~mask;
    }

    void SetGamepadAxis(GamepadState* state, uint32_t axis, float value)
    {
        // The value is stored as given, with no clamping or dead zone.
        if (state && axis < MAX_GAMEPAD_AXIS_COUNT)
            state->m_Axis[axis] = value;
    }

    void AddTouch(TouchDevice* device, int32_t x, int32_t y, uint32_t id, Phase phase)
    {
        // When the packet is full, further touches are dropped and the earlier ones stay.
        if (!device || !device->m_Connected || device->m_State.m_TouchCount >= MAX_TOUCH_COUNT)
            return;
        // Takes the next free slot and counts it in one step, so the order of the calls is the
        // index order in GetTouch.
        Touch& touch = device->m_State.m_Touch[device->m_State.m_TouchCount++];
        // Slots are used again after ClearTouches, which leaves the old records in place. Clearing
        // the whole record removes what an earlier touch left in fields that are not set here.
        memset(&touch, 0, sizeof(touch));
        touch.m_X     = (int16_t) x;
        touch.m_Y     = (int16_t) y;
        touch.m_Id    = (int16_t) id;
        touch.m_Phase = phase;
    }

    void ClearTouches(TouchDevice* device)
    {
        // Resetting the count is enough, since GetTouch refuses any index at or above it.
        if (device && device->m_Connected)
            device->m_State.m_TouchCount = 0;
    }

    // The UTF-8 form of a code point: 1 to 4 bytes, 0 for what has no UTF-8
    // form (surrogates, values above U+10FFFF) and for NUL, which would end
    // the text early.
    static uint32_t EncodeUtf8(uint32_t code_point, char out[4])
    {
        if (code_point == 0 || (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF)
            return 0;
        if (code_point < 0x80)
        {
            out[0] = (char) code_point;
            return 1;
        }
        // Two bytes: U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
        if (code_point < 0x800)
        {
            out[0] = (char) (0xC0 | (code_point >> 6));
            out[1] = (char) (0x80 | (code_point & 0x3F));
            return 2;
        }
        // Three bytes: U+20AC gives E2 from its top four bits, then 82 and AC from six bits each.
        if (code_point < 0x10000)
        {
            out[0] = (char) (0xE0 | (code_point >> 12));
            out[1] = (char) (0x80 | ((code_point >> 6) & 0x3F));
            out[2] = (char) (0x80 | (code_point & 0x3F));
            return 3;
        }
        // Four bytes: U+1F600 gives F0 9F 98 80. The check at the top has already ruled out larger
        // values.
        out[0] = (char) (0xF0 | (code_point >> 18));
        out[1] = (char) (0x80 | ((code_point >> 12) & 0x3F));
        out[2] = (char) (0x80 | ((code_point >> 6) & 0x3F));
        out[3] = (char) (0x80 | (code_point & 0x3F));
        return 4;
    }

    // The whole code point is kept (emoji live above U+FFFF), and a character
    // that no longer fits the 255 bytes is dropped whole, so the text stays
    // valid UTF-8.
    void AddKeyboardChar(Context* context, uint32_t code_point)
    {
        if (!context)
            return;
        char bytes[4];
        uint32_t n = EncodeUtf8(code_point, bytes);
        TextState& text = context->m_TextState;
        // One byte is reserved for the terminator. With 253 bytes stored, a two-byte character
        // still fits (255) but a three-byte one does not (256). A shorter character arriving after
        // a dropped one can still be added.
        if (n == 0 || text.m_Size + n > MAX_CHAR_COUNT - 1)
            return;
        memcpy(text.m_Text + text.m_Size, bytes, n);
        text.m_Size += n;
        // The size is at most MAX_CHAR_COUNT - 1 here, so the terminator stays inside the buffer.
        text.m_Text[text.m_Size] = '\0';
    }

    // Cuts before the character that would cross the 255-byte limit.
    void SetMarkedText(Context* context, const char* text)
    {
        if (!context)
            return;
        MarkedTextState& marked = context->m_MarkedTextState;
        // A null text counts as empty. The scan stops at MAX_CHAR_COUNT, so a result equal to that
        // limit means the text is too long, however much more follows.
        uint32_t length = text ? (uint32_t) strnlen(text, MAX_CHAR_COUNT) : 0;
        if (length > MAX_CHAR_COUNT - 1)
        {
            length = MAX_CHAR_COUNT - 1;
            // Looks at the first byte that would be cut off. If it has the form 10xxxxxx, the cut
            // lies inside a character, so it moves back to that character's first byte. For a
            // three-byte character at 254 to 256, the length goes from 255 to 254.
            while (length > 0 && (text[length] & 0xC0) == 0x80)
                --length;
        }
        // With length 0 the text may be null, and memcpy must not be given a null pointer.
        if (length)
            memcpy(marked.m_Text, text, length);
        marked.m_Text[length] = '\0';
        marked.m_Size = length;
        marked.m_HasText = 1;
    }

    void SetAcceleration(Context* context, float x, float y, float z)
    {
        if (!context)
            return;
        context->m_AccelerationState.m_X = x;
        context->m_AccelerationState.m_Y = y;
        context->m_AccelerationState.m_Z = z;
        // The first sample is what marks the accelerometer as connected; EnableAccelerometer does
        // not set this flag.
        context->m_AccelerometerConnected = 1;
    }

    // Records the event for GetGamepadState to deliver once; m_Connected is not changed here. A
    // bad context or index is a programming error and asserts, where the setters above just
    // return.
    void MarkGamepadConnectivity(Context* context, uint32_t gamepad_index, bool connected)
    {
        QE_ASSERT(context);
        QE_ASSERT(gamepad_index < MAX_GAMEPAD_COUNT);
        GamepadState& state = context->m_Gamepads[gamepad_index].m_State;
        // The two flags are written together and are never both set. If a gamepad connects and
        // disconnects between two reads, only the disconnect is reported.
        state.m_GamepadConnected = connected ? 1 : 0;
        state.m_GamepadDisconnected = connected ? 0 : 1;
    }

    // ------------------------------------------------------------------
    // Virtual keyboard and cursor

    void ShowKeyboard(Context* context, int32_t type, bool autoclose)
    {
        if (!context)
            return;
        qePlatform::DeviceState state;
        // Translates the HID keyboard type into the platform's device state, which chooses the
        // keyboard that is opened.
        switch (type)
        {
        case KEYBOARD_TYPE_DEFAULT:    state = qePlatform::DEVICE_STATE_KEYBOARD_DEFAULT; break;
        case KEYBOARD_TYPE_NUMBER_PAD: state = qePlatform::DEVICE_STATE_KEYBOARD_NUMBER_PAD; break;
        case KEYBOARD_TYPE_EMAIL:      state = qePlatform::DEVICE_STATE_KEYBOARD_EMAIL; break;
        case KEYBOARD_TYPE_PASSWORD:   state = qePlatform::DEVICE_STATE_KEYBOARD_PASSWORD; break;
        default:
            qeLogWarning("Unknown keyboard type %d", (int) type);
            state = (qePlatform::DeviceState) 0;
            break;
        }
        qePlatform::SetDeviceState(context->m_Window, state, true, autoclose);
    }

    void HideKeyboard(Context* context)
    {
        // The same state is used whichever type ShowKeyboard opened, as the context does not
        // remember the type.
        if (context)
            qePlatform::SetDeviceState(context->m_Window, qePlatform::DEVICE_STATE_KEYBOARD_DEFAULT, false);
    }

    void ResetKeyboard(Context* context)
    {
        if (context)
            qePlatform::SetDeviceState(context->m_Window, qePlatform::DEVICE_STATE_KEYBOARD_RESET, true);
    }

    void ShowMouseCursor(Context* context)
    {
        if (context)
            qePlatform::SetDeviceState(context->m_Window, qePlatform::DEVICE_STATE_CURSOR, true);
    }

    void HideMouseCursor(Context* context)
    {
        if (context)
            qePlatform::SetDeviceState(context->m_Window, qePlatform::DEVICE_STATE_CURSOR, false);
    }

    bool GetCursorVisible(Context* context)
    {
        // Asks about the cursor lock, not the DEVICE_STATE_CURSOR value that ShowMouseCursor and
        // HideMouseCursor set. Without a context the answer is false.
        return context && !qePlatform::GetDeviceState(context->m_Window, qePlatform::DEVICE_STATE_CURSOR_LOCK);
    }

    // Only a request to the platform. IsAccelerometerConnected stays false until a first sample
    // arrives through SetAcceleration.
    void EnableAccelerometer(Context* context)
    {
        if (context)
            qePlatform::SetDeviceState(context->m_Window, qePlatform::DEVICE_STATE_ACCELEROMETER, true);
    }

    // ------------------------------------------------------------------
    // GUIDs, checksums, state hash

    void GamepadGUIDToString(const GamepadGUID* guid, char out[GAMEPAD_GUID_TEXT_LENGTH])
    {
        static const char digits[] = "0123456789abcdef";
        if (!out)
            return;
        // No GUID gives an empty string, so out is terminated in either case.
        if (!guid)
        {
            out[0] = '\0';
            return;
        }
        for (uint32_t i = 0; i < sizeof(guid->m_Data); ++i)
        {
            // The high half comes first, so the byte 0xAF is written as "af".
            // GamepadGUIDFromString reads the digits in the same order, and the text survives a
            // round trip in lower case.
            out[i * 2]     = digits[guid->m_Data[i] >> 4];
            out[i * 2 + 1] = digits[guid->m_Data[i] & 0xF];
        }
        out[GAMEPAD_GUID_TEXT_LENGTH - 1] = '\0';
    }

    static int HexValue(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        // Negative, because 0 is a valid digit value.
        return -1;
    }

    bool GamepadGUIDFromString(const char* text, GamepadGUID* out)
    {
        if (!out)
            return false;
        // Cleared before the first check, so a text that is refused leaves an all-zero GUID and
        // not the caller's old one.
        memset(out, 0, sizeof(*out));
        // The length must match exactly. The scan is bounded, so a longer text is refused without
        // being read to its end.
        if (!text || strnlen(text, GAMEPAD_GUID_TEXT_LENGTH) != GAMEPAD_GUID_TEXT_LENGTH - 1)
            return false;
        // Parsed into a local first: a bad digit halfway through must not leave half a GUID in
        // out.
        GamepadGUID guid;
        for (uint32_t i = 0; i < sizeof(guid.m_Data); ++i)
        {
            int high = HexValue(text[i * 2]);
            int low  = HexValue(text[i * 2 + 1]);
            if (high < 0 || low < 0)
                return false;
            guid.m_Data[i] = (uint8_t) ((high << 4) | low);
        }
        *out = guid;
        return true;
    }

    // A bitwise CRC that takes the low bit of each byte first. Passing one result as the start of
    // the next call continues the sum, so data can be fed in pieces. Null data or a length of 0
    // returns start unchanged.
    uint16_t Crc16(uint16_t start, const void* data, uint32_t length)
    {
        uint16_t crc = start;
        const uint8_t* bytes = (const uint8_t*) data;
        for (uint32_t i = 0; bytes && i < length; ++i)
        {
            crc ^= bytes[i];
            // Eight steps per byte: shift right, and mix in the constant when a 1 drops out.
            // Starting from 0, the single byte 1 gives 0xC0C1.
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1) ? (uint16_t) ((crc >> 1) ^ 0xA001) : (uint16_t) (crc >> 1);
        }
        return crc;
    }

    uint16_t Crc16(uint16_t start, const char* text)
    {
        if (!text)
            return start;
        // The terminator is not part of the sum, so a text and a buffer with the same bytes give
        // the same value.
        return Crc16(start, text, (uint32_t) strlen(text));
    }

    // Hashes the records as raw memory, padding and unused slots included, so two contexts match
    // only if these bytes are equal. Marked text is left out. Reads that consume, such as
    // GetTextState, change the stored bytes and with them the hash. The context must not be null.
    uint64_t HashState(Context* context)
    {
        qeHashState64 state;
        qeHashInit64(&state, false);
        qeHashUpdateBuffer64(&state, context->m_Keyboards, sizeof(context->m_Keyboards));
        qeHashUpdateBuffer64(&state, context->m_Mice, sizeof(context->m_Mice));
        qeHashUpdateBuffer64(&state, context->m_Gamepads, sizeof(context->m_Gamepads));
        qeHashUpdateBuffer64(&state, context->m_TouchDevices, sizeof(context->m_TouchDevices));
        qeHashUpdateBuffer64(&state, &context->m_TextState, sizeof(context->m_TextState));
        qeHashUpdateBuffer64(&state, &context->m_AccelerationState, sizeof(context->m_AccelerationState));
        return qeHashFinal64(&state);
    }
}
