#pragma once
// The records behind the input context and bindings. Every part of a binding
// copies its device's packet by value each frame (previous and current), so
// that edges and movement come from two snapshots and the update allocates
// nothing.
#include <qesdk/input/input.h>
#include <qesdk/ylib/array.h>
#include <qesdk/ylib/hashtable.h>

namespace qeInput
{
    // Internal bit of Action::m_Flags: the repeat timer already ran in this
    // frame. An action named by several triggers is updated once per trigger;
    // the bit keeps its repeat timing that of one held key.
    static const uint16_t ACTION_FLAG_REPEAT_TICKED = 0x1000;

    // The flags a new frame clears before the triggers are read: connection
    // events, raw data, position, acceleration, text and the repeat tick.
    // Pressed, released, repeated and value-changed are recomputed by the
    // triggers that read the action.
    static const uint16_t ACTION_FLAGS_FRAME_MASK =
        (uint16_t)~(ACTION_FLAG_GAMEPAD_DISCONNECTED | ACTION_FLAG_GAMEPAD_CONNECTED | ACTION_FLAG_GAMEPAD_PACKET |
                    ACTION_FLAG_POSITION | ACTION_FLAG_ACCELERATION | ACTION_FLAG_TEXT | ACTION_FLAG_REPEAT_TICKED);

    // Capacity of the pending connectivity table and of each gamepad part's action table.
    static const uint32_t PENDING_CONNECTIVITY_TABLE_SIZE = 7;
    static const uint32_t PENDING_CONNECTIVITY_CAPACITY   = 16;
    static const uint32_t GAMEPAD_ACTION_TABLE_SIZE       = 64;
    static const uint32_t GAMEPAD_ACTION_CAPACITY         = 256;

    // One trigger: an enumerator of its kind's input enumeration and the
    // hash of the action name.
    struct Trigger
    {
        uint32_t m_Input;
        uint64_t m_ActionId;
    };

    // A gamepad trigger of the binding file, kept so that gamepads that
    // connect later get their part.
    struct GamepadTrigger
    {
        uint32_t m_Input;
        char*    m_ActionName;   // owned copy
    };

    struct KeyboardBinding
    {
        qeHID::Keyboard*       m_Keyboard;
        qeHID::KeyboardState   m_PreviousState;
        qeHID::KeyboardState   m_State;
        qeArray<Trigger>       m_Triggers;
    };

    struct MouseBinding
    {
        qeHID::Mouse*          m_Mouse;
        qeHID::MouseState      m_PreviousState;
        qeHID::MouseState      m_State;
        qeArray<Trigger>       m_Triggers;
    };

    struct TouchDeviceBinding
    {
        qeHID::TouchDevice*     m_TouchDevice;
        qeHID::TouchDeviceState m_PreviousState;
        qeHID::TouchDeviceState m_State;
        qeArray<Trigger>        m_Triggers;
    };

    struct AccelerationBinding
    {
        qeHID::AccelerationState m_PreviousState;
        qeHID::AccelerationState m_State;
    };

    struct TextBinding
    {
        qeHID::TextState       m_TextState;         // the last text read
        qeHID::MarkedTextState m_MarkedTextState;   // the last marked text read
        qeArray<Trigger>       m_Triggers;
    };

    // Bits of GamepadBinding::m_Flags.
    enum GamepadBindingFlag
    {
        GAMEPAD_BINDING_CONNECTED      = 1,   // connected at the last update
        GAMEPAD_BINDING_UNKNOWN        = 2,   // uses the raw fallback configuration
        GAMEPAD_BINDING_NO_MAP_WARNING = 4,   // the missing-configuration warning was logged
    };

    // A GamepadConfigEntry index that maps nothing.
    static const uint16_t UNMAPPED_GAMEPAD_INDEX = 0xFFFF;
    // Logical gamepad inputs a configuration maps (GAMEPAD_LSTICK_LEFT to GAMEPAD_RAW).
    static const uint32_t GAMEPAD_INPUT_COUNT = 28;
    static const uint32_t MAX_GAMEPAD_NAME_LENGTH = qeHID::MAX_GAMEPAD_NAME_LENGTH;

    // GamepadConfigEntry::m_Type.
    enum GamepadEntryType
    {
        GAMEPAD_ENTRY_AXIS   = 0,
        GAMEPAD_ENTRY_BUTTON = 1,
        GAMEPAD_ENTRY_HAT    = 2,
    };

    // Which axis, button or hat of the device packet drives one logical input,
    // and how an axis value is shaped. Registration keeps every mapped index
    // inside the packet (axes below 32, buttons below 64, hats below 4).
    struct GamepadConfigEntry
    {
        uint16_t m_Index;           // UNMAPPED_GAMEPAD_INDEX: unmapped
        uint16_t m_HatMask;         // hat entries: the directions that count
        uint16_t m_Type : 2;        // GamepadEntryType
        uint16_t m_Negate : 1;
        uint16_t m_Scale : 1;       // (v + 1) / 2: a -1..1 axis read as 0..1
        uint16_t m_Clamp : 1;       // to 0..1
        uint16_t m_Reserved : 11;
    };

    // One gamepad configuration: matched by GUID (m_Legacy clear, m_GUID set)
    // or by device name (legacy), or one of the two built-in ones.
    struct GamepadConfig
    {
        qeHID::GamepadGUID m_GUID;                          // zero for configurations matched by name
        char               m_DeviceName[MAX_GAMEPAD_NAME_LENGTH];
        char*              m_RawMapping;                    // owned; GUID configurations only, else null
        GamepadConfigEntry m_Inputs[GAMEPAD_INPUT_COUNT];   // by logical gamepad input
        float              m_DeadZone;                      // stick dead zone (radius)
        uint32_t           m_Id;                            // the key it was registered under
        uint8_t            m_Legacy : 1;                    // matched by device name, or the raw fallback
        uint8_t            m_Reserved : 7;
    };

    // Keys of the two built-in configurations: the hashes of their own names.
    extern const uint32_t AUTOMATIC_GAMEPAD_CONFIG_ID;
    extern const uint32_t UNKNOWN_GAMEPAD_CONFIG_ID;

    // One gamepad slot's part of a binding, with its own triggers and
    // actions, built from the configuration the slot's device found.
    struct GamepadBinding
    {
        qeHID::Gamepad*             m_Gamepad;
        qeHID::GamepadState         m_PreviousState;
        qeHID::GamepadState         m_State;
        qeArray<Trigger>            m_Triggers;
        qeHashTable<uint64_t, Action> m_Actions;
        uint32_t                    m_ConfigId;
        uint8_t                     m_Index;
        uint8_t                     m_Flags;        // GamepadBindingFlag
    };

    struct Binding
    {
        Context*                      m_Context;
        KeyboardBinding*              m_KeyboardBinding;      // null without key triggers
        MouseBinding*                 m_MouseBinding;         // null without mouse triggers
        qeArray<GamepadBinding*>      m_GamepadBindings;      // capacity 16
        TouchDeviceBinding*           m_TouchDeviceBinding;   // null without touch triggers
        AccelerationBinding*          m_AccelerationBinding;  // present after the first SetBinding
        TextBinding*                  m_TextBinding;          // null without text triggers
        qeHashTable<uint64_t, Action> m_Actions;              // id 0 always present
        GamepadTrigger*               m_GamepadTriggers;
        uint32_t                      m_GamepadTriggerCount;
    };

    struct Context
    {
        qeArray<GamepadConfig>      m_GamepadConfigs;         // registration order; the built-in two first
        qeHashTable<uint32_t, uint32_t> m_GamepadConfigTable; // configuration key -> index in m_GamepadConfigs
        qeHashTable<uint32_t, bool> m_PendingConnectivity;    // gamepad slot -> connected, while no binding exists
        qeHID::Context*             m_HidContext;
        Binding*                    m_Binding;                // the binding created last; null after DeleteBinding
        float                       m_RepeatDelay;
        float                       m_RepeatInterval;
        float                       m_PressedThreshold;       // always PRESSED_THRESHOLD
        float                       m_GamepadDeadzone;        // default stick dead zone
    };

    // The HID key code of a key trigger input, or -1 for no key.
    int32_t  KeyInputToHID(uint32_t input);
    // The HID mouse button of a mouse trigger input; -1 for the wheel inputs and unknown inputs.
    int32_t  MouseInputToHID(uint32_t input);

    // The per-trigger step of an action: pressed/released edges and key repeat.
    void     UpdateAction(Context* context, Action* action, float dt);
    // The start of a frame for every action of a table: value to previous value, frame flags cleared.
    void     ResetActions(qeHashTable<uint64_t, Action>& actions);

    // Gamepad configurations.
    void           InitAutomaticGamepadConfig(GamepadConfig* config, float dead_zone);
    void           RegisterGamepadGUIDVariants(Context* context, const qeHID::GamepadGUID& guid, uint32_t key, uint32_t index);
    GamepadConfig* GetGamepadConfig(Context* context, uint32_t key);                     // the configuration registered under key, or null
    GamepadConfig* FindGamepadConfig(Binding* binding, qeHID::Gamepad* gamepad, char name[MAX_GAMEPAD_NAME_LENGTH]);
    void           ApplyGamepadConfig(Binding* binding, qeHID::Gamepad* gamepad, const GamepadConfig* config);
    void           LogGamepadConfig(Binding* binding, uint32_t gamepad_index, qeHID::Gamepad* gamepad,
                                    const GamepadConfig* config, const char* name);
    void           FreeGamepadConfigs(Context* context);

    // Gamepad parts.
    GamepadBinding* CreateGamepadBinding(Binding* binding, uint32_t gamepad_index);    // null without a configuration for the slot
    void            BuildGamepadActions(Binding* binding, GamepadBinding* part, uint32_t gamepad_index);
    void            UpdateGamepadBinding(Binding* binding, GamepadBinding* part, float dt); // the gamepad step of UpdateBinding
    void            DeleteGamepadBinding(GamepadBinding* part);
}
