#pragma once
// Input bindings: the HID layer's device packets turned into named actions.
//
// A binding lists triggers (a key, a mouse button or wheel direction, a
// gamepad input, multi-touch or text), each paired with an action name. It
// keeps one Action per action name, keyed by the 64-bit hash of the name, and
// UpdateBinding recomputes every action once per frame from the packets of
// that frame; ForEachActive then hands out the actions that have something to
// report. The action with id 0 always exists: it carries pointer movement and
// accelerometer readings that no trigger names.
//
// An action counts as pressed in the frame its value reaches the pressed
// threshold (0.9) and released in the frame it falls below it. A held action
// reports repeated first after the repeat delay and then every repeat
// interval, counted in the frame steps given to UpdateBinding.
//
// The input context is created once, after the HID context; the binding
// created last is the one that receives gamepad connections. Everything here
// runs on the main thread. Log lines use the domain "INPUT".
#include <stdint.h>
#include <qesdk/hid/hid.h>
#include <qesdk/resource/resource.h>

namespace qeInputYDF
{
    struct InputBinding;
    struct GamepadMapsRuntime;
}

namespace qeInput
{
    struct Context;
    typedef Context* HContext;
    struct Binding;
    typedef Binding* HBinding;

    // The pressed threshold of every action value.
    static const float PRESSED_THRESHOLD = 0.9f;
    // Touches one touch action carries.
    static const uint32_t MAX_ACTION_TOUCH_COUNT = qeHID::MAX_TOUCH_COUNT;

    // Bits of Action::m_Flags. Bits from 0x1000 up are the binding's own
    // bookkeeping during an update; read only the bits named here.
    enum ActionFlag
    {
        ACTION_FLAG_GAMEPAD              = 0x0001,   // a gamepad action
        ACTION_FLAG_GAMEPAD_UNKNOWN      = 0x0002,   // the gamepad uses the raw fallback configuration
        ACTION_FLAG_GAMEPAD_DISCONNECTED = 0x0004,   // this frame
        ACTION_FLAG_GAMEPAD_CONNECTED    = 0x0008,   // this frame
        ACTION_FLAG_GAMEPAD_PACKET       = 0x0010,   // raw gamepad data present
        ACTION_FLAG_PRESSED              = 0x0020,
        ACTION_FLAG_RELEASED             = 0x0040,
        ACTION_FLAG_REPEATED             = 0x0080,
        ACTION_FLAG_POSITION             = 0x0100,   // x, y, dx, dy present
        ACTION_FLAG_ACCELERATION         = 0x0200,   // acceleration present
        ACTION_FLAG_TEXT                 = 0x0400,   // text, touches or a device name present
        ACTION_FLAG_VALUE_CHANGED        = 0x0800,   // an analog gamepad value changed
    };

    // The state of one action in the current frame.
    struct Action
    {
        union
        {
            qeHID::Touch m_Touch[MAX_ACTION_TOUCH_COUNT];  // touch actions
            char         m_Text[qeHID::MAX_CHAR_COUNT];    // text actions: UTF-8, NUL-terminated
            char         m_GamepadName[256];               // gamepad-connected actions
        };
        float              m_GamepadAxis[qeHID::MAX_GAMEPAD_AXIS_COUNT];            // GAMEPAD_RAW
        uint32_t           m_GamepadButtons[qeHID::MAX_GAMEPAD_BUTTON_COUNT / 32];  // GAMEPAD_RAW
        uint8_t            m_GamepadHats[qeHID::MAX_GAMEPAD_HAT_COUNT];             // GAMEPAD_RAW
        uint8_t            m_GamepadEvents;                                         // the packet's event byte
        uint8_t            m_GamepadReserved[3];
        qeHID::GamepadGUID m_GamepadGUID;          // gamepad-connected actions
        float              m_Value;                // 0 to 1 (gamepad axes may be negative)
        float              m_PrevValue;            // the value of the previous frame
        float              m_Repeat;               // seconds until the next repeat
        float              m_AccX;
        float              m_AccY;
        float              m_AccZ;
        int16_t            m_X;                    // pointer position, framebuffer pixels
        int16_t            m_Y;
        int16_t            m_DX;                   // movement since the previous frame
        int16_t            m_DY;
        int16_t            m_Count;                // text length, touch count or device-name length
        uint16_t           m_GamepadIndex;
        uint16_t           m_UserID;
        uint16_t           m_Flags;                // ActionFlag bits

        bool Pressed() const  { return (m_Flags & ACTION_FLAG_PRESSED) != 0; }
        bool Released() const { return (m_Flags & ACTION_FLAG_RELEASED) != 0; }
        bool Repeated() const { return (m_Flags & ACTION_FLAG_REPEATED) != 0; }
    };

    // Receives each active action: its id (hash of the action name, 0 for the
    // pointer/accelerometer action), the action and the caller's user data.
    typedef void (*ActionCallback)(uint64_t action_id, Action* action, void* user_data);

    struct NewContextParams
    {
        NewContextParams() : m_HidContext(0), m_RepeatDelay(0.5f), m_RepeatInterval(0.2f), m_GamepadDeadzone(0.2f) {}

        qeHID::Context* m_HidContext;
        float           m_RepeatDelay;       // seconds from a press to the first repeat ("input.repeat_delay")
        float           m_RepeatInterval;    // seconds between later repeats ("input.repeat_interval")
        float           m_GamepadDeadzone;   // default stick dead zone ("input.gamepad_deadzone")
    };

    // ------------------------------------------------------------------
    // Context

    HContext NewContext(const NewContextParams& params);                  // install GamepadConnectivityCallback with it afterwards
    void     DeleteContext(HContext context);                             // detaches from the HID context; null is accepted
    bool     GamepadConnectivityCallback(uint32_t gamepad_index, bool connected, void* context); // qeHID callback; always accepts
    void     FlushGamepadConnectivity(HContext context);                  // per frame, before UpdateBinding: delivers waiting connections

    // ------------------------------------------------------------------
    // Gamepad configurations: which axis, button or hat of a device drives
    // each logical gamepad input. A gamepad gets a part in a binding only
    // once configurations are registered: the game's maps (matched by GUID or
    // by device name), an automatic one for devices whose driver delivers the
    // standard layout, and a raw fallback that reports only raw data.

    void     RegisterGamepads(HContext context, const qeInputYDF::GamepadMapsRuntime* ddf); // the maps plus the two built-in configurations; bad entries unmapped (logged)

    // ------------------------------------------------------------------
    // Bindings

    HBinding NewBinding(HContext context);                                // empty; becomes the context's current binding
    void     SetBinding(HBinding binding, const qeInputYDF::InputBinding* ddf); // (re)builds the triggers; resets every action
    void     DeleteBinding(HBinding binding);                             // clears the context's current binding; null is accepted
    void     UpdateBinding(HBinding binding, float dt);                   // per frame, after qeHID::Update: recomputes every action
    void     ForEachActive(HBinding binding, ActionCallback callback, void* user_data); // the binding's actions, then each gamepad's
    const Action* GetAction(HBinding binding, uint64_t action_id);        // the binding's (non-gamepad) action, or null
    int32_t  KeyNameToHID(const char* name);                              // HID code of a key input's name ("KEY_X"); -1 for any other text
    void     OnGamepadConnectivity(HBinding binding, uint32_t gamepad_index, bool connected); // builds the gamepad's part on a connection

    // ------------------------------------------------------------------
    // Resource type "input_bindingc" (type context: the input context)

    qeResource::Result ResInputBindingCreate(const qeResource::CreateParams* params);     // FORMAT_ERROR for a malformed file
    qeResource::Result ResInputBindingDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResInputBindingRecreate(const qeResource::RecreateParams* params); // rebuilds the live binding; FORMAT_ERROR keeps it

    // ------------------------------------------------------------------
    // Resource type "gamepadsc": the loaded message is the resource; hand it
    // to RegisterGamepads, then release it.

    qeResource::Result ResGamepadMapCreate(const qeResource::CreateParams* params);       // FORMAT_ERROR for a malformed file
    qeResource::Result ResGamepadMapDestroy(const qeResource::DestroyParams* params);
    qeResource::Result ResGamepadMapRecreate(const qeResource::RecreateParams* params);   // NOT_SUPPORTED: maps are registered once

    qeResource::Result RegisterResourceTypes(qeResource::HFactory factory, HContext context); // adds "input_bindingc" (with the context) and "gamepadsc"
}
