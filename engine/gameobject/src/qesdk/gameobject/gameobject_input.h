#pragma once
// Input focus: each collection keeps a stack of instances that receive input
// (an instance joins with the "acquire_input_focus" message and leaves with
// "release_input_focus" or when it is deleted). The engine hands the frame's
// input actions to the collection, which offers each one to the instances on
// the stack from the top down until one of them consumes it.
#include <stdint.h>
#include <qesdk/gameobject/gameobject.h>
#include <qesdk/script/script_input.h>

namespace qeGameObject
{
    const uint32_t MAX_INPUT_TOUCH_COUNT     = 16;
    const uint32_t INPUT_ACTION_SHARED_SIZE  = 384;

    // Flag bits of ScriptInputAction::m_Flags.
    enum ScriptInputActionFlag
    {
        INPUT_ACTION_GAMEPAD            = 1 << 0,    // the gamepad fields are valid
        INPUT_ACTION_GAMEPAD_UNKNOWN    = 1 << 1,    // the gamepad has no known configuration
        INPUT_ACTION_GAMEPAD_NAME       = 1 << 3,    // the shared area holds the gamepad name; the GUID is valid
        INPUT_ACTION_GAMEPAD_PACKET     = 1 << 4,    // the shared area holds the gamepad state
        INPUT_ACTION_TEXT               = 1 << 5,    // the shared area holds text
        INPUT_ACTION_PRESSED            = 1 << 6,
        INPUT_ACTION_RELEASED           = 1 << 7,
        INPUT_ACTION_REPEATED           = 1 << 8,
        INPUT_ACTION_POINTER            = 1 << 9,    // the pointer fields are valid
        INPUT_ACTION_ACCELERATION       = 1 << 10,   // the acceleration fields are valid
        INPUT_ACTION_CONSUMED           = 1 << 11,   // set by DispatchInput on a consumed (cleared) action
    };

    // One touch point of an action (24 bytes).
    typedef qeScript::InputTouch ScriptInputTouch;

    // One input action offered to the focus stack.
    struct ScriptInputAction
    {
        union
        {
            ScriptInputTouch m_Touch[MAX_INPUT_TOUCH_COUNT];          // m_Count touch points
            char             m_Text[INPUT_ACTION_SHARED_SIZE];         // UTF-8, not terminated, m_Count bytes
            char             m_GamepadName[INPUT_ACTION_SHARED_SIZE];  // not terminated, m_Count bytes
            uint8_t          m_GamepadPacket[INPUT_ACTION_SHARED_SIZE]; // the HID gamepad state, byte for byte
        };
        uint8_t  m_GamepadGUID[16];   // 16-bit words 0, 1, 2, 4, 6: bus, crc, vendor, product, version
        uint64_t m_ActionId;          // hash of the action name; 0 for pointer or acceleration only
        float    m_Value;
        float    m_X;                 // pointer, game coordinates
        float    m_Y;
        float    m_DX;
        float    m_DY;
        float    m_ScreenX;           // pointer, window coordinates
        float    m_ScreenY;
        float    m_ScreenDX;
        float    m_ScreenDY;
        float    m_AccX;
        float    m_AccY;
        float    m_AccZ;
        int16_t  m_Count;             // touch points, or bytes of the text or gamepad name
        uint16_t m_Gamepad;           // gamepad index
        uint16_t m_UserId;            // user id of the gamepad
        uint16_t m_Flags;             // ScriptInputActionFlag bits
    };

    void   ClearScriptInputAction(ScriptInputAction* action);                      // every byte 0
    void   AcquireInputFocus(HCollection collection, HInstance instance);          // on top of the stack (moved there when already on it)
    void   ReleaseInputFocus(HCollection collection, HInstance instance);          // off the stack; nothing when not on it
    uint32_t GetInputFocusCount(HCollection collection);                           // entries on the stack (0 when stale)

    // Offers each action (non-zero action id, or pointer or acceleration flag)
    // to the focus stack from the top down; every component of an instance
    // gets it, and an instance that consumed it keeps it from the instances
    // below: the record is then cleared to zero with only
    // INPUT_ACTION_CONSUMED set. RESULT_UNKNOWN_ERROR for a stale handle or
    // when a callback answered INPUT_RESULT_UNKNOWN_ERROR (the dispatch stops
    // there); RESULT_OK otherwise.
    Result DispatchInput(HCollection collection, ScriptInputAction* actions, uint32_t count);
}

static_assert(sizeof(qeGameObject::ScriptInputTouch) == 24, "a touch point is 24 bytes");
static_assert(sizeof(qeGameObject::ScriptInputAction) == 464, "the action record layout");
