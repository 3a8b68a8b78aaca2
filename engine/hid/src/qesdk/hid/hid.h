#pragma once
// The HID layer: the latest state of every human input device in one
// fixed-size context. One keyboard, one mouse, four touch devices, sixteen
// gamepad slots, the text typed since the last read, the input method's marked
// (uncommitted) text and an accelerometer reading.
//
// Every device state is a plain packet that consumers copy out by value;
// nothing is queued except text. qeHID::Update fills the context once per
// frame from the platform window and from the installed gamepad drivers and
// tells whether anything changed since the previous frame.
//
// Device records are a packet followed by a flag word; a device counts as
// connected while the top bit (m_Connected) of that word is set. Readers copy
// a keyboard, mouse or touch packet only while its device is connected.
//
// Everything here runs on the main thread. Log lines use the domain "HID".
#include <stdint.h>
#include <string.h>

namespace qePlatform
{
    struct Window;
    typedef Window* HWindow;
}

namespace qeHID
{
    // ------------------------------------------------------------------
    // Limits

    static const uint32_t MAX_KEYBOARD_COUNT       = 1;
    static const uint32_t MAX_MOUSE_COUNT          = 1;
    static const uint32_t MAX_TOUCH_DEVICE_COUNT   = 4;
    static const uint32_t MAX_GAMEPAD_COUNT        = 16;
    static const uint32_t MAX_GAMEPAD_AXIS_COUNT   = 32;
    static const uint32_t MAX_GAMEPAD_BUTTON_COUNT = 64;
    static const uint32_t MAX_GAMEPAD_HAT_COUNT    = 4;
    static const uint32_t MAX_TOUCH_COUNT          = 16;
    static const uint32_t MAX_CHAR_COUNT           = 256;   // text buffer, terminator included
    static const uint32_t MAX_KEY_COUNT            = 320;   // key bits: HID codes 32 to 351
    static const uint32_t MAX_MOUSE_BUTTON_COUNT   = 8;     // buttons polled from the window
    static const uint32_t MAX_GAMEPAD_NAME_LENGTH  = 128;   // device name buffer, terminator included
    static const uint32_t GAMEPAD_GUID_TEXT_LENGTH = 33;    // 32 hexadecimal digits and a terminator

    // m_Driver of a gamepad slot that no driver owns.
    static const uint8_t  DRIVER_HANDLE_FREE = 255;

    // ------------------------------------------------------------------
    // Key codes. Printable keys carry the ASCII code of their character
    // (letters as upper case); the others start at 256. Bit (code - 32) of
    // KeyboardState::m_Keys is the key's state.

    enum Key
    {
        KEY_SPACE         = 32,
        KEY_EXCLAIM       = 33,
        KEY_QUOTEDBL      = 34,
        KEY_HASH          = 35,
        KEY_DOLLAR        = 36,
        KEY_AMPERSAND     = 38,
        KEY_QUOTE         = 39,
        KEY_LPAREN        = 40,
        KEY_RPAREN        = 41,
        KEY_ASTERISK      = 42,
        KEY_PLUS          = 43,
        KEY_COMMA         = 44,
        KEY_MINUS         = 45,
        KEY_PERIOD        = 46,
        KEY_SLASH         = 47,
        KEY_0             = 48,
        KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9,
        KEY_COLON         = 58,
        KEY_SEMICOLON     = 59,
        KEY_LESS          = 60,
        KEY_EQUALS        = 61,
        KEY_GREATER       = 62,
        KEY_QUESTION      = 63,
        KEY_AT            = 64,
        KEY_A             = 65,
        KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
        KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y,
        KEY_Z             = 90,
        KEY_LBRACKET      = 91,
        KEY_BACKSLASH     = 92,
        KEY_RBRACKET      = 93,
        KEY_CARET         = 94,
        KEY_UNDERSCORE    = 95,
        KEY_BACKQUOTE     = 96,
        KEY_LBRACE        = 123,
        KEY_PIPE          = 124,
        KEY_RBRACE        = 125,
        KEY_TILDE         = 126,

        KEY_ESC           = 256,
        KEY_F1            = 257,
        KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10, KEY_F11,
        KEY_F12           = 268,
        KEY_UP            = 269,
        KEY_DOWN          = 270,
        KEY_LEFT          = 271,
        KEY_RIGHT         = 272,
        KEY_LSHIFT        = 273,
        KEY_RSHIFT        = 274,
        KEY_LCTRL         = 275,
        KEY_RCTRL         = 276,
        KEY_LALT          = 277,
        KEY_RALT          = 278,
        KEY_TAB           = 279,
        KEY_ENTER         = 280,
        KEY_BACKSPACE     = 281,
        KEY_INSERT        = 282,
        KEY_DEL           = 283,
        KEY_PAGEUP        = 284,
        KEY_PAGEDOWN      = 285,
        KEY_HOME          = 286,
        KEY_END           = 287,
        KEY_KP_0          = 288,
        KEY_KP_1, KEY_KP_2, KEY_KP_3, KEY_KP_4, KEY_KP_5, KEY_KP_6, KEY_KP_7, KEY_KP_8,
        KEY_KP_9          = 297,
        KEY_KP_DIVIDE     = 298,
        KEY_KP_MULTIPLY   = 299,
        KEY_KP_SUBTRACT   = 300,
        KEY_KP_ADD        = 301,
        KEY_KP_DECIMAL    = 302,
        KEY_KP_EQUAL      = 303,
        KEY_KP_ENTER      = 304,
        KEY_KP_NUM_LOCK   = 305,
        KEY_CAPS_LOCK     = 306,
        KEY_SCROLL_LOCK   = 307,
        KEY_PAUSE         = 308,
        KEY_LSUPER        = 309,
        KEY_RSUPER        = 310,
        KEY_MENU          = 311,
        KEY_BACK          = 312,
    };

    // Mouse buttons: bit b of MouseState::m_Buttons is button b.
    enum MouseButton
    {
        MOUSE_BUTTON_LEFT   = 0,
        MOUSE_BUTTON_RIGHT  = 1,
        MOUSE_BUTTON_MIDDLE = 2,
        MOUSE_BUTTON_4      = 3,
        MOUSE_BUTTON_5      = 4,
        MOUSE_BUTTON_6      = 5,
        MOUSE_BUTTON_7      = 6,
        MOUSE_BUTTON_8      = 7,
    };

    // Gamepad hat directions, a bit set per hat byte as the driver reports it.
    enum HatDirection
    {
        HAT_UP    = 1,
        HAT_RIGHT = 2,
        HAT_DOWN  = 4,
        HAT_LEFT  = 8,
    };

    // Touch phases: 0 began (pressed), 1 and 2 continue, 3 and 4 ended (released).
    enum Phase
    {
        PHASE_BEGAN      = 0,
        PHASE_MOVED      = 1,
        PHASE_STATIONARY = 2,
        PHASE_ENDED      = 3,
        PHASE_CANCELLED  = 4,
    };

    // Virtual keyboard types of ShowKeyboard.
    enum KeyboardType
    {
        KEYBOARD_TYPE_DEFAULT    = 0,
        KEYBOARD_TYPE_NUMBER_PAD = 1,
        KEYBOARD_TYPE_EMAIL      = 2,
        KEYBOARD_TYPE_PASSWORD   = 3,
    };

    // Capability bits of a gamepad, answered by its driver.
    enum GamepadCapability
    {
        GAMEPAD_CAPABILITY_STANDARD_LAYOUT = 1,  // the driver can deliver the standard layout
        GAMEPAD_CAPABILITY_RAW_MAPPING     = 2,  // the driver accepts a raw mapping text
    };

    // ------------------------------------------------------------------
    // Packets: plain records copied by value.

    struct KeyboardState
    {
        uint32_t m_Keys[MAX_KEY_COUNT / 32];         // bit (code - 32), from bit 0 of word 0
    };

    struct MouseState
    {
        int32_t  m_X;                                // framebuffer pixels
        int32_t  m_Y;
        int32_t  m_Wheel;                            // the window's accumulated wheel position, not a delta
        uint32_t m_Buttons;                          // bit b is button b
    };

    struct GamepadState
    {
        float    m_Axis[MAX_GAMEPAD_AXIS_COUNT];
        uint32_t m_Buttons[MAX_GAMEPAD_BUTTON_COUNT / 32]; // button b: bit b % 32 of word b / 32
        uint8_t  m_Hat[MAX_GAMEPAD_HAT_COUNT];       // HatDirection bits
        uint8_t  m_GamepadDisconnected : 1;          // disconnected since the last read
        uint8_t  m_GamepadConnected : 1;             // connected since the last read
        uint8_t  m_EventReserved : 6;
        uint8_t  m_Reserved[3];
    };

    struct Touch
    {
        int16_t  m_TapCount;
        int16_t  m_X;
        int16_t  m_Y;
        int16_t  m_Reserved0[2];                     // left zero
        int16_t  m_DX;
        int16_t  m_DY;
        int16_t  m_Reserved1[2];                     // left zero
        int16_t  m_Id;
        int32_t  m_Phase;                            // Phase
    };

    struct TouchDeviceState
    {
        Touch    m_Touch[MAX_TOUCH_COUNT];
        uint32_t m_TouchCount;
    };

    struct TextState
    {
        char     m_Text[MAX_CHAR_COUNT];             // UTF-8, NUL-terminated
        uint32_t m_Size;                             // bytes, terminator excluded
    };

    struct MarkedTextState
    {
        char     m_Text[MAX_CHAR_COUNT];             // UTF-8, NUL-terminated
        uint32_t m_Size;                             // bytes, terminator excluded
        uint32_t m_HasText : 1;                      // set while marked text is present
        uint32_t m_Reserved : 31;
    };

    struct AccelerationState
    {
        float    m_X;
        float    m_Y;
        float    m_Z;
    };

    // 16 bytes identifying a device model. Where a driver builds it: bytes 0-1
    // bus type, 2-3 CRC-16 of the device name, 4-5 vendor id, 8-9 product id,
    // 12-13 version (little-endian u16 each, the bytes between them zero),
    // byte 14 a driver signature character, byte 15 driver data.
    struct GamepadGUID
    {
        uint8_t  m_Data[16];
    };

    // ------------------------------------------------------------------
    // Device records: a packet and its flag word.

    struct Keyboard
    {
        KeyboardState    m_State;
        uint32_t         m_Reserved : 31;
        uint32_t         m_Connected : 1;            // bit 31 of the flag word
    };

    struct Mouse
    {
        MouseState       m_State;
        uint32_t         m_Reserved : 31;
        uint32_t         m_Connected : 1;
    };

    struct TouchDevice
    {
        TouchDeviceState m_State;
        uint32_t         m_Reserved : 31;
        uint32_t         m_Connected : 1;
    };

    // One gamepad slot. A slot is free (m_Driver == DRIVER_HANDLE_FREE) or
    // owned by the driver at that position of the installed-driver list.
    struct Gamepad
    {
        GamepadState     m_State;
        uint8_t          m_Driver;
        uint8_t          m_AxisCount : 7;
        uint8_t          m_LegacyLayout : 1;         // the driver delivers the legacy button/axis layout
        uint8_t          m_ButtonCount;
        uint8_t          m_HatCount : 7;
        uint8_t          m_Connected : 1;
    };

    // ------------------------------------------------------------------
    // The context

    struct Context;
    struct GamepadDriver;
    struct NativeContextUserData;

    // Asked whether a gamepad connection (or disconnection) is accepted.
    typedef bool (*GamepadConnectivityCallback)(uint32_t gamepad_index, bool connected, void* user_data);

    // Creation options; all off by default.
    struct NewContextParams
    {
        NewContextParams() { memset(this, 0, sizeof(*this)); }

        uint32_t m_IgnoreMouse : 1;
        uint32_t m_IgnoreKeyboard : 1;
        uint32_t m_IgnoreGamepads : 1;
        uint32_t m_IgnoreTouchDevice : 1;
        uint32_t m_IgnoreAcceleration : 1;
        uint32_t m_FlipScrollDirection : 1;          // scrolling up decreases the wheel value
        uint32_t m_Reserved : 26;
    };

    // Owned by the engine; allocated zeroed. Read it through the functions
    // below; the layout is public so that drivers and tests can see the slots.
    struct Context
    {
        qePlatform::HWindow         m_Window;
        Gamepad                     m_Gamepads[MAX_GAMEPAD_COUNT];
        Keyboard                    m_Keyboards[MAX_KEYBOARD_COUNT];
        Mouse                       m_Mice[MAX_MOUSE_COUNT];
        TouchDevice                 m_TouchDevices[MAX_TOUCH_DEVICE_COUNT];
        TextState                   m_TextState;
        MarkedTextState             m_MarkedTextState;
        AccelerationState           m_AccelerationState;
        GamepadConnectivityCallback m_GamepadConnectivityCallback;
        void*                       m_GamepadConnectivityUserData;
        NativeContextUserData*      m_NativeContextUserData;  // null until Init
        uint64_t                    m_LastStateHash;          // HashState of the last Update
        uint32_t                    m_NativeStopped : 1;      // set by Final, cleared by Init
        uint32_t                    m_AccelerometerConnected : 1; // a reading arrived this frame
        uint32_t                    m_IgnoreMouse : 1;
        uint32_t                    m_IgnoreKeyboard : 1;
        uint32_t                    m_IgnoreGamepads : 1;
        uint32_t                    m_IgnoreTouchDevice : 1;
        uint32_t                    m_IgnoreAcceleration : 1;
        uint32_t                    m_FlipScrollDirection : 1;
        uint32_t                    m_Reserved : 24;
    };

    // A gamepad driver: a record of operations, filled in one place per driver.
    // Drivers claim slots with AllocateGamepad and report connections through
    // SetGamepadConnectivity.
    struct GamepadDriver
    {
        bool     (*m_Initialize)(Context* context, GamepadDriver* driver);
        void     (*m_Finalize)(Context* context, GamepadDriver* driver);
        void     (*m_Update)(Context* context, GamepadDriver* driver, Gamepad* gamepad);          // writes the slot's packet and counts
        void     (*m_DetectDevices)(Context* context, GamepadDriver* driver);                     // connects and disconnects slots
        void     (*m_GetGamepadDeviceName)(Context* context, GamepadDriver* driver, Gamepad* gamepad, char name[MAX_GAMEPAD_NAME_LENGTH]);
        bool     (*m_GetGamepadGUID)(Context* context, GamepadDriver* driver, Gamepad* gamepad, GamepadGUID* guid);
        uint32_t (*m_GetGamepadCapabilities)(Context* context, GamepadDriver* driver, Gamepad* gamepad);    // optional: GamepadCapability bits
        void     (*m_SetGamepadMapping)(Context* context, GamepadDriver* driver, Gamepad* gamepad, const char* mapping); // optional
    };

    // ------------------------------------------------------------------
    // Lifecycle and wiring

    Context* NewContext(const NewContextParams& params);               // a zeroed context with the options copied
    void     DeleteContext(Context* context);                          // frees it; null is accepted
    void     SetWindow(Context* context, qePlatform::HWindow window);  // the window devices are polled through
    void     SetGamepadConnectivityCallback(Context* context, GamepadConnectivityCallback callback, void* user_data); // null detaches
    bool     Init(Context* context);                                   // hooks the window's text callbacks, installs the drivers; false without a window
    void     Final(Context* context);                                  // finalizes the drivers; connections are then recorded unasked
    bool     Update(Context* context);                                 // polls window and drivers; true when any device state changed

    // ------------------------------------------------------------------
    // Device records by index (null when out of range)

    Keyboard*    GetKeyboard(Context* context, uint8_t index);         // index 0 only
    Mouse*       GetMouse(Context* context, uint8_t index);            // index 0 only
    TouchDevice* GetTouchDevice(Context* context, uint8_t index);      // 0 to 3
    Gamepad*     GetGamepad(Context* context, uint8_t index);          // 0 to 15

    bool     IsKeyboardConnected(Keyboard* keyboard);                  // false for null
    bool     IsMouseConnected(Mouse* mouse);                           // false for null
    bool     IsTouchDeviceConnected(TouchDevice* device);              // false for null
    bool     IsGamepadConnected(Gamepad* gamepad);                     // false for null
    bool     IsAccelerometerConnected(Context* context);               // a reading arrived this frame

    uint32_t GetGamepadAxisCount(Gamepad* gamepad);                    // as the driver last reported
    uint32_t GetGamepadButtonCount(Gamepad* gamepad);
    uint32_t GetGamepadHatCount(Gamepad* gamepad);
    void     SetGamepadLegacyLayout(Gamepad* gamepad, bool on);        // asks the driver for the legacy layout

    // ------------------------------------------------------------------
    // Reading packets (false, nothing copied, when a record or output is missing)

    bool     GetKeyboardState(Keyboard* keyboard, KeyboardState* out);       // only while connected
    bool     GetMouseState(Mouse* mouse, MouseState* out);                   // only while connected
    bool     GetTouchDeviceState(TouchDevice* device, TouchDeviceState* out); // only while connected
    bool     GetGamepadState(Gamepad* gamepad, GamepadState* out);           // whatever the connection; then clears the slot's events
    bool     GetTextState(Context* context, TextState* out);                 // while the keyboard is connected; empties the source
    bool     GetMarkedTextState(Context* context, MarkedTextState* out);     // while the keyboard is connected; empties the source
    bool     GetAccelerationState(Context* context, AccelerationState* out); // the last reading

    bool     GetKey(const KeyboardState* state, uint32_t code);              // false for null or a code outside 32..351
    bool     GetMouseButton(const MouseState* state, uint32_t button);       // false for null or a button above 31
    bool     ReadGamepadButton(const GamepadState* state, uint32_t button);  // false for null or a button above 63
    bool     ReadGamepadHat(const GamepadState* state, uint32_t hat, uint8_t* out); // false for null or a hat above 3
    bool     GetTouch(const TouchDeviceState* state, uint32_t index, int32_t* x, int32_t* y, uint32_t* id,
                      bool* pressed = 0, bool* released = 0);                // false unless index < count and x, y, id given

    // ------------------------------------------------------------------
    // Writing packets (the native part, drivers and tests; nothing for null)

    void     SetKey(KeyboardState* state, uint32_t code, bool pressed);
    void     SetMouseButton(MouseState* state, uint32_t button, bool pressed);
    void     SetMousePosition(MouseState* state, int32_t x, int32_t y);
    void     SetMouseWheel(MouseState* state, int32_t wheel);
    void     SetGamepadButton(GamepadState* state, uint32_t button, bool pressed);
    void     SetGamepadAxis(GamepadState* state, uint32_t axis, float value);
    void     AddTouch(TouchDevice* device, int32_t x, int32_t y, uint32_t id, Phase phase); // while connected and below 16 touches
    void     ClearTouches(TouchDevice* device);                          // while connected
    void     AddKeyboardChar(Context* context, uint32_t code_point);     // appends its UTF-8 form (1 to 4 bytes), never a partial one
    void     SetMarkedText(Context* context, const char* text);          // replaces the marked text (at most 255 bytes, whole characters)
    void     SetAcceleration(Context* context, float x, float y, float z); // stores a reading and marks it arrived this frame
    void     MarkGamepadConnectivity(Context* context, uint32_t gamepad_index, bool connected); // sets the slot's event bits

    // Device connection for drivers and tests; Update marks the keyboard and
    // mouse connected by itself.
    void     SetKeyboardConnected(Keyboard* keyboard, bool connected);
    void     SetMouseConnected(Mouse* mouse, bool connected);
    void     SetTouchDeviceConnected(TouchDevice* device, bool connected);

    // ------------------------------------------------------------------
    // Virtual keyboard and cursor, forwarded to the window

    void     ShowKeyboard(Context* context, int32_t type, bool autoclose);      // a KeyboardType; other numbers log a warning
    void     HideKeyboard(Context* context);
    void     ResetKeyboard(Context* context);
    void     ShowMouseCursor(Context* context);                          // normal cursor
    void     HideMouseCursor(Context* context);                          // hidden and captured
    bool     GetCursorVisible(Context* context);                         // false while the cursor is captured
    void     EnableAccelerometer(Context* context);

    // ------------------------------------------------------------------
    // Gamepad GUIDs and checksums

    void     GamepadGUIDToString(const GamepadGUID* guid, char out[GAMEPAD_GUID_TEXT_LENGTH]); // 32 lower-case digits and a NUL
    bool     GamepadGUIDFromString(const char* text, GamepadGUID* out);  // exactly 32 hex digits; out zeroed on failure
    uint16_t Crc16(uint16_t start, const void* data, uint32_t length);   // CRC-16/ARC continued from start
    uint16_t Crc16(uint16_t start, const char* text);                    // the same over a NUL-terminated text; start for null
    uint64_t HashState(Context* context);                                // one hash over every device state

    // ------------------------------------------------------------------
    // Gamepad slots and drivers

    void     InstallGamepadDriver(Context* context, GamepadDriver* driver, const char* name); // Initialize, append, DetectDevices
    Gamepad* AllocateGamepad(Context* context, GamepadDriver* driver);   // the lowest free slot, or null (logged) when all are taken
    void     ReleaseGamepad(Context* context, Gamepad* gamepad);         // frees the slot; the packet stays as it was
    void     SetGamepadConnectivity(Context* context, Gamepad* gamepad, bool connected); // asks the callback, then records it
    void     GetGamepadDeviceName(Context* context, Gamepad* gamepad, char name[MAX_GAMEPAD_NAME_LENGTH]); // empty for a free slot
    bool     GetGamepadGUID(Context* context, Gamepad* gamepad, GamepadGUID* guid); // false for a free slot
    uint32_t GetGamepadCapabilities(Context* context, Gamepad* gamepad); // 0 for a free slot
    void     SetGamepadMapping(Context* context, Gamepad* gamepad, const char* mapping); // when the driver takes one
    bool     GetGamepadUserId(Context* context, Gamepad* gamepad, uint32_t* out); // no user ids on this platform: false

    // Key and button translation to the window's numbering (-1: no window key).
    int32_t  GetPlatformKey(uint32_t key_index);                         // key_index = HID code - 32
    int32_t  GetPlatformMouseButton(uint32_t button);                    // button below 8
}
