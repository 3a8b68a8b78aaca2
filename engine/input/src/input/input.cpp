#include "input/input_private.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <qesdk/ydf/ydf.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/hash.h>
#include <qesdk/ylib/log.h>
#include <ylib/profile.h>

#include "input_ydf.h"

namespace qeInput
{
    static_assert(sizeof(((Action*)0)->m_Touch) == 384, "the action's union holds 16 touches (384 bytes)");
    static_assert(sizeof(Action::m_Text) <= sizeof(Action::m_Touch), "text fits the action's union");

    // ------------------------------------------------------------------
    // Translation of trigger inputs

    // HID key codes of the key inputs, in the order of the binding schema's
    // key enumeration: the printable keys carry their ASCII code, the others
    // follow the HID layer's table from Escape on.
    static const uint16_t KEY_TABLE[] =
    {
        qeHID::KEY_SPACE, qeHID::KEY_EXCLAIM, qeHID::KEY_QUOTEDBL, qeHID::KEY_HASH, qeHID::KEY_DOLLAR,
        qeHID::KEY_AMPERSAND, qeHID::KEY_QUOTE, qeHID::KEY_LPAREN, qeHID::KEY_RPAREN, qeHID::KEY_ASTERISK,
        qeHID::KEY_PLUS, qeHID::KEY_COMMA, qeHID::KEY_MINUS, qeHID::KEY_PERIOD, qeHID::KEY_SLASH,
        qeHID::KEY_0, qeHID::KEY_1, qeHID::KEY_2, qeHID::KEY_3, qeHID::KEY_4,
        qeHID::KEY_5, qeHID::KEY_6, qeHID::KEY_7, qeHID::KEY_8, qeHID::KEY_9,
        qeHID::KEY_COLON, qeHID::KEY_SEMICOLON, qeHID::KEY_LESS, qeHID::KEY_EQUALS, qeHID::KEY_GREATER,
        qeHID::KEY_QUESTION, qeHID::KEY_AT,
        qeHID::KEY_A, qeHID::KEY_B, qeHID::KEY_C, qeHID::KEY_D, qeHID::KEY_E, qeHID::KEY_F, qeHID::KEY_G,
        qeHID::KEY_H, qeHID::KEY_I, qeHID::KEY_J, qeHID::KEY_K, qeHID::KEY_L, qeHID::KEY_M, qeHID::KEY_N,
        qeHID::KEY_O, qeHID::KEY_P, qeHID::KEY_Q, qeHID::KEY_R, qeHID::KEY_S, qeHID::KEY_T, qeHID::KEY_U,
        qeHID::KEY_V, qeHID::KEY_W, qeHID::KEY_X, qeHID::KEY_Y, qeHID::KEY_Z,
        qeHID::KEY_LBRACKET, qeHID::KEY_BACKSLASH, qeHID::KEY_RBRACKET, qeHID::KEY_CARET,
        qeHID::KEY_UNDERSCORE, qeHID::KEY_BACKQUOTE, qeHID::KEY_LBRACE, qeHID::KEY_PIPE, qeHID::KEY_RBRACE,
        qeHID::KEY_TILDE,
        qeHID::KEY_ESC,
        qeHID::KEY_F1, qeHID::KEY_F2, qeHID::KEY_F3, qeHID::KEY_F4, qeHID::KEY_F5, qeHID::KEY_F6,
        qeHID::KEY_F7, qeHID::KEY_F8, qeHID::KEY_F9, qeHID::KEY_F10, qeHID::KEY_F11, qeHID::KEY_F12,
        qeHID::KEY_UP, qeHID::KEY_DOWN, qeHID::KEY_LEFT, qeHID::KEY_RIGHT,
        qeHID::KEY_LSHIFT, qeHID::KEY_RSHIFT, qeHID::KEY_LCTRL, qeHID::KEY_RCTRL, qeHID::KEY_LALT, qeHID::KEY_RALT,
        qeHID::KEY_TAB, qeHID::KEY_ENTER, qeHID::KEY_BACKSPACE, qeHID::KEY_INSERT, qeHID::KEY_DEL,
        qeHID::KEY_PAGEUP, qeHID::KEY_PAGEDOWN, qeHID::KEY_HOME, qeHID::KEY_END,
        qeHID::KEY_KP_0, qeHID::KEY_KP_1, qeHID::KEY_KP_2, qeHID::KEY_KP_3, qeHID::KEY_KP_4,
        qeHID::KEY_KP_5, qeHID::KEY_KP_6, qeHID::KEY_KP_7, qeHID::KEY_KP_8, qeHID::KEY_KP_9,
        qeHID::KEY_KP_DIVIDE, qeHID::KEY_KP_MULTIPLY, qeHID::KEY_KP_SUBTRACT, qeHID::KEY_KP_ADD,
        qeHID::KEY_KP_DECIMAL, qeHID::KEY_KP_EQUAL, qeHID::KEY_KP_ENTER, qeHID::KEY_KP_NUM_LOCK,
        qeHID::KEY_CAPS_LOCK, qeHID::KEY_SCROLL_LOCK, qeHID::KEY_PAUSE, qeHID::KEY_LSUPER, qeHID::KEY_RSUPER,
        qeHID::KEY_MENU, qeHID::KEY_BACK,
    };
    static_assert(sizeof(KEY_TABLE) / sizeof(KEY_TABLE[0]) == qeInputYDF::MAX_KEY_COUNT, "one HID code per key input");

    // HID mouse buttons of the mouse inputs; the wheel inputs are no buttons.
    static const int8_t MOUSE_TABLE[] =
    {
        -1,                                            // MOUSE_WHEEL_UP
        -1,                                            // MOUSE_WHEEL_DOWN
        qeHID::MOUSE_BUTTON_LEFT,                      // MOUSE_BUTTON_LEFT
        qeHID::MOUSE_BUTTON_MIDDLE,                    // MOUSE_BUTTON_MIDDLE
        qeHID::MOUSE_BUTTON_RIGHT,                     // MOUSE_BUTTON_RIGHT
        qeHID::MOUSE_BUTTON_LEFT,                      // MOUSE_BUTTON_1
        qeHID::MOUSE_BUTTON_RIGHT,                     // MOUSE_BUTTON_2
        qeHID::MOUSE_BUTTON_MIDDLE,                    // MOUSE_BUTTON_3
        qeHID::MOUSE_BUTTON_4, qeHID::MOUSE_BUTTON_5, qeHID::MOUSE_BUTTON_6,
        qeHID::MOUSE_BUTTON_7, qeHID::MOUSE_BUTTON_8,  // MOUSE_BUTTON_4 to MOUSE_BUTTON_8
    };
    static_assert(sizeof(MOUSE_TABLE) == qeInputYDF::MAX_MOUSE_COUNT, "one entry per mouse input");

    int32_t KeyInputToHID(uint32_t input)
    {
        return input < qeInputYDF::MAX_KEY_COUNT ? (int32_t)KEY_TABLE[input] : -1;
    }

    int32_t KeyNameToHID(const char* name)
    {
        if (!name)
            return -1;
        int32_t input = qeYDF::GetEnumValue(&qeInputYDF::Key_DESCRIPTOR, name);
        if (input == qeYDF::YDF_INVALID_ENUM_VALUE || input < 0)
            return -1;
        return KeyInputToHID((uint32_t)input);
    }

    int32_t MouseInputToHID(uint32_t input)
    {
        return input < qeInputYDF::MAX_MOUSE_COUNT ? (int32_t)MOUSE_TABLE[input] : -1;
    }

    static bool IsKnownInput(uint32_t kind_max, uint32_t input)
    {
        return input < kind_max;
    }

    static const Action& ZeroAction()
    {
        static Action zero;   // static storage: all zero
        return zero;
    }

    static uint64_t ActionId(const char* name)
    {
        return qeHashString64(name ? name : "");
    }

    // ------------------------------------------------------------------
    // Context

    HContext NewContext(const NewContextParams& params)
    {
        Context* context = new Context();
        context->m_PendingConnectivity.SetCapacity(PENDING_CONNECTIVITY_TABLE_SIZE, PENDING_CONNECTIVITY_CAPACITY);
        context->m_HidContext = params.m_HidContext;
        context->m_RepeatDelay = params.m_RepeatDelay;
        context->m_RepeatInterval = params.m_RepeatInterval;
        context->m_GamepadDeadzone = params.m_GamepadDeadzone;
        context->m_PressedThreshold = PRESSED_THRESHOLD;
        return context;
    }

    void DeleteContext(HContext context)
    {
        if (!context)
            return;
        if (context->m_HidContext)
            qeHID::SetGamepadConnectivityCallback(context->m_HidContext, 0, 0);
        FreeGamepadConfigs(context);
        delete context;
    }

    bool GamepadConnectivityCallback(uint32_t gamepad_index, bool connected, void* user_data)
    {
        Context* context = (Context*)user_data;
        if (!context)
            return true;
        if (gamepad_index >= qeHID::MAX_GAMEPAD_COUNT)
        {
            qeLogWarning("Connectivity of gamepad %u ignored: there are only %u gamepad slots.", gamepad_index,
                         qeHID::MAX_GAMEPAD_COUNT);
            return true;
        }
        if (context->m_Binding)
        {
            OnGamepadConnectivity(context->m_Binding, gamepad_index, connected);
        }
        else
        {
            // One entry per slot (the key), so the table of 16 never fills.
            QE_ASSERT(!context->m_PendingConnectivity.Full() || context->m_PendingConnectivity.Get(gamepad_index));
            context->m_PendingConnectivity.Put(gamepad_index, connected);
        }
        return true;
    }

    void FlushGamepadConnectivity(HContext context)
    {
        if (!context || !context->m_Binding || context->m_PendingConnectivity.Empty())
            return;
        qeHashTable<uint32_t, bool>::Iterator it = context->m_PendingConnectivity.GetIterator();
        while (it.Next())
            OnGamepadConnectivity(context->m_Binding, it.GetKey(), it.GetValue());
        context->m_PendingConnectivity.Clear();
    }

    // ------------------------------------------------------------------
    // Gamepad parts

    void BuildGamepadActions(Binding* binding, GamepadBinding* part, uint32_t gamepad_index)
    {
        part->m_Index = (uint8_t)gamepad_index;
        part->m_Triggers.SetSize(0);
        part->m_Triggers.SetCapacity(binding->m_GamepadTriggerCount);
        part->m_Actions.SetCapacity(GAMEPAD_ACTION_TABLE_SIZE, GAMEPAD_ACTION_CAPACITY);
        part->m_Actions.Clear();

        Action action = ZeroAction();
        action.m_Flags = ACTION_FLAG_GAMEPAD;
        if (part->m_Flags & GAMEPAD_BINDING_UNKNOWN)
            action.m_Flags |= ACTION_FLAG_GAMEPAD_UNKNOWN;
        action.m_GamepadIndex = (uint16_t)gamepad_index;
        action.m_UserID = 0;
        for (uint32_t i = 0; i < binding->m_GamepadTriggerCount; ++i)
        {
            const GamepadTrigger& trigger = binding->m_GamepadTriggers[i];
            Trigger t = {trigger.m_Input, ActionId(trigger.m_ActionName)};
            part->m_Triggers.Push(t);
            if (part->m_Actions.Get(t.m_ActionId) || !part->m_Actions.Full())
                part->m_Actions.Put(t.m_ActionId, action);
            else
                qeLogWarning("Too many gamepad actions (at most %u); '%s' is ignored.", GAMEPAD_ACTION_CAPACITY,
                             trigger.m_ActionName);
        }
    }

    void DeleteGamepadBinding(GamepadBinding* part)
    {
        delete part;
    }

    void OnGamepadConnectivity(HBinding binding, uint32_t gamepad_index, bool connected)
    {
        // A disconnection shows in the gamepad step of the next update.
        if (!binding || !connected)
            return;
        if (gamepad_index >= qeHID::MAX_GAMEPAD_COUNT)
        {
            qeLogWarning("Connection of gamepad %u ignored: there are only %u gamepad slots.", gamepad_index,
                         qeHID::MAX_GAMEPAD_COUNT);
            return;
        }
        for (uint32_t i = 0; i < binding->m_GamepadBindings.Size(); ++i)
        {
            GamepadBinding* part = binding->m_GamepadBindings[i];
            if (part->m_Index == gamepad_index)
            {
                BuildGamepadActions(binding, part, gamepad_index);
                return;
            }
        }
        GamepadBinding* part = CreateGamepadBinding(binding, gamepad_index);
        if (part)
        {
            // One part per slot: the array of 16 never fills.
            QE_ASSERT(!binding->m_GamepadBindings.Full());
            binding->m_GamepadBindings.Push(part);
        }
    }

    // ------------------------------------------------------------------
    // Bindings

    HBinding NewBinding(HContext context)
    {
        Binding* binding = new Binding();
        binding->m_Context = context;
        binding->m_GamepadBindings.SetCapacity(qeHID::MAX_GAMEPAD_COUNT);
        context->m_Binding = binding;
        return binding;
    }

    static void FreeGamepadTriggers(Binding* binding)
    {
        for (uint32_t i = 0; i < binding->m_GamepadTriggerCount; ++i)
            free(binding->m_GamepadTriggers[i].m_ActionName);
        free(binding->m_GamepadTriggers);
        binding->m_GamepadTriggers = 0;
        binding->m_GamepadTriggerCount = 0;
    }

    static void DeleteGamepadBindings(Binding* binding)
    {
        for (uint32_t i = 0; i < binding->m_GamepadBindings.Size(); ++i)
            DeleteGamepadBinding(binding->m_GamepadBindings[i]);
        binding->m_GamepadBindings.SetSize(0);
    }

    static void PutZeroAction(Binding* binding, uint64_t action_id)
    {
        // The table is sized for every trigger plus id 0 before the triggers are added.
        QE_ASSERT(binding->m_Actions.Get(action_id) || !binding->m_Actions.Full());
        binding->m_Actions.Put(action_id, ZeroAction());
    }

    // Fills a part's trigger array from the triggers of one kind, leaving out
    // inputs the kind does not know (logged).
    template <typename DDF_TRIGGER>
    static void AddTriggers(Binding* binding, qeArray<Trigger>& triggers, const qeYDF::Repeated<DDF_TRIGGER>& ddf,
                            uint32_t kind_max, const char* kind)
    {
        triggers.SetSize(0);
        triggers.SetCapacity(ddf.m_Count);
        for (uint32_t i = 0; i < ddf.m_Count; ++i)
        {
            uint32_t input = (uint32_t)ddf[i].m_Input;
            const char* action = ddf[i].m_Action ? ddf[i].m_Action : "";
            if (!IsKnownInput(kind_max, input))
            {
                qeLogWarning("Unknown %s input %d bound to action '%s'; the trigger is ignored.", kind,
                             (int)ddf[i].m_Input, action);
                continue;
            }
            Trigger trigger = {input, ActionId(action)};
            triggers.Push(trigger);
            PutZeroAction(binding, trigger.m_ActionId);
        }
    }

    // Creates, refills or frees one part: present only while its kind has triggers.
    template <typename PART, typename DDF_TRIGGER>
    static PART* SetPart(Binding* binding, PART* part, const qeYDF::Repeated<DDF_TRIGGER>& ddf, uint32_t kind_max,
                         const char* kind)
    {
        if (ddf.m_Count == 0)
        {
            delete part;
            return 0;
        }
        if (!part)
            part = new PART();
        AddTriggers(binding, part->m_Triggers, ddf, kind_max, kind);
        return part;
    }

    void SetBinding(HBinding binding, const qeInputYDF::InputBinding* ddf)
    {
        Context* context = binding->m_Context;
        qeHID::Context* hid = context->m_HidContext;

        uint64_t n = (uint64_t)ddf->m_KeyTrigger.m_Count + ddf->m_MouseTrigger.m_Count + ddf->m_TouchTrigger.m_Count +
                     ddf->m_TextTrigger.m_Count;
        // A loaded file holds far fewer triggers than this (each takes bytes of
        // the file), so the sizes below fit their 32-bit fields.
        QE_ASSERT(n < 0x40000000u);
        uint32_t capacity = (uint32_t)n + 2;
        if (binding->m_Actions.Capacity() < capacity)
        {
            uint32_t table_size = (uint32_t)((2 * n + 4) / 3);
            binding->m_Actions.SetCapacity(table_size > 0 ? table_size : 1, capacity);
        }
        binding->m_Actions.Clear();
        PutZeroAction(binding, 0);

        binding->m_KeyboardBinding = SetPart(binding, binding->m_KeyboardBinding, ddf->m_KeyTrigger,
                                             qeInputYDF::MAX_KEY_COUNT, "key");
        if (binding->m_KeyboardBinding)
            binding->m_KeyboardBinding->m_Keyboard = hid ? qeHID::GetKeyboard(hid, 0) : 0;

        binding->m_MouseBinding = SetPart(binding, binding->m_MouseBinding, ddf->m_MouseTrigger,
                                          qeInputYDF::MAX_MOUSE_COUNT, "mouse");
        if (binding->m_MouseBinding)
            binding->m_MouseBinding->m_Mouse = hid ? qeHID::GetMouse(hid, 0) : 0;
        PutZeroAction(binding, 0);

        // Gamepad triggers are kept by name: each gamepad's part builds its
        // own actions from them when the gamepad connects.
        FreeGamepadTriggers(binding);
        if (ddf->m_GamepadTrigger.m_Count > 0)
        {
            binding->m_GamepadTriggers = (GamepadTrigger*)calloc(ddf->m_GamepadTrigger.m_Count, sizeof(GamepadTrigger));
            for (uint32_t i = 0; i < ddf->m_GamepadTrigger.m_Count; ++i)
            {
                const qeInputYDF::GamepadTrigger& t = ddf->m_GamepadTrigger[i];
                const char* action = t.m_Action ? t.m_Action : "";
                if (!IsKnownInput(qeInputYDF::MAX_GAMEPAD_COUNT, (uint32_t)t.m_Input))
                {
                    qeLogWarning("Unknown gamepad input %d bound to action '%s'; the trigger is ignored.",
                                 (int)t.m_Input, action);
                    continue;
                }
                GamepadTrigger& kept = binding->m_GamepadTriggers[binding->m_GamepadTriggerCount++];
                kept.m_Input = (uint32_t)t.m_Input;
                kept.m_ActionName = strdup(action);
            }
            DeleteGamepadBindings(binding);
            for (uint32_t i = 0; i < qeHID::MAX_GAMEPAD_COUNT; ++i)
            {
                GamepadBinding* part = CreateGamepadBinding(binding, i);
                if (part)
                    binding->m_GamepadBindings.Push(part);
            }
        }

        binding->m_TouchDeviceBinding = SetPart(binding, binding->m_TouchDeviceBinding, ddf->m_TouchTrigger,
                                                qeInputYDF::MAX_TOUCH_COUNT, "touch");
        if (binding->m_TouchDeviceBinding)
            binding->m_TouchDeviceBinding->m_TouchDevice = hid ? qeHID::GetTouchDevice(hid, 0) : 0;
        PutZeroAction(binding, 0);

        binding->m_TextBinding = SetPart(binding, binding->m_TextBinding, ddf->m_TextTrigger,
                                         qeInputYDF::MAX_TEXT_COUNT, "text");
        PutZeroAction(binding, 0);

        if (!binding->m_AccelerationBinding)
            binding->m_AccelerationBinding = new AccelerationBinding();
    }

    void DeleteBinding(HBinding binding)
    {
        if (!binding)
            return;
        // Only the binding created last receives gamepad connections. An
        // older binding deleted after it must not cut the current one off:
        // its connections would wait in the pending table for good.
        if (binding->m_Context && binding->m_Context->m_Binding == binding)
            binding->m_Context->m_Binding = 0;
        delete binding->m_KeyboardBinding;
        delete binding->m_MouseBinding;
        DeleteGamepadBindings(binding);
        delete binding->m_TouchDeviceBinding;
        delete binding->m_AccelerationBinding;
        delete binding->m_TextBinding;
        FreeGamepadTriggers(binding);
        delete binding;
    }

    const Action* GetAction(HBinding binding, uint64_t action_id)
    {
        return binding ? binding->m_Actions.Get(action_id) : 0;
    }

    // ------------------------------------------------------------------
    // Update

    void UpdateAction(Context* context, Action* action, float dt)
    {
        float t = context->m_PressedThreshold;
        bool pressed = action->m_PrevValue < t && action->m_Value >= t;
        bool released = action->m_PrevValue >= t && action->m_Value < t;
        uint16_t flags = action->m_Flags & ~(ACTION_FLAG_PRESSED | ACTION_FLAG_RELEASED);
        if (pressed)
            flags |= ACTION_FLAG_PRESSED;
        if (released)
            flags |= ACTION_FLAG_RELEASED;

        // The repeat timer runs once per frame, however many triggers name
        // the action: a later trigger of the same frame only raises the value
        // (and may turn it into a press) but neither ticks the timer again nor
        // clears a repeat an earlier trigger reported.
        if (!(flags & ACTION_FLAG_REPEAT_TICKED))
            flags &= ~ACTION_FLAG_REPEATED;
        if (action->m_Value > 0.0f)
        {
            if (pressed)
            {
                action->m_Repeat = context->m_RepeatDelay;
                flags &= ~ACTION_FLAG_REPEATED;
                flags |= ACTION_FLAG_REPEAT_TICKED;
            }
            else if (!(flags & ACTION_FLAG_REPEAT_TICKED))
            {
                action->m_Repeat -= dt;
                if (action->m_Repeat <= 0.0f)
                {
                    flags |= ACTION_FLAG_REPEATED;
                    action->m_Repeat += context->m_RepeatInterval;
                }
                flags |= ACTION_FLAG_REPEAT_TICKED;
            }
        }
        action->m_Flags = flags;
    }

    void ResetActions(qeHashTable<uint64_t, Action>& actions)
    {
        qeHashTable<uint64_t, Action>::Iterator it = actions.GetIterator();
        while (it.Next())
        {
            Action& action = it.GetValue();
            action.m_PrevValue = action.m_Value;
            action.m_Value = 0.0f;
            action.m_Count = 0;
            action.m_Flags &= ACTION_FLAGS_FRAME_MASK;
        }
    }

    static void RaiseValue(Action* action, float v)
    {
        if (v > fabsf(action->m_Value))
            action->m_Value = v;
    }

    static void CopyText(Action* action, const char* text, uint32_t size, bool present)
    {
        if (size > qeHID::MAX_CHAR_COUNT - 1)
            size = qeHID::MAX_CHAR_COUNT - 1;
        memcpy(action->m_Text, text, size);
        action->m_Text[size] = 0;
        action->m_Count = (int16_t)size;
        if (present)
            action->m_Flags |= ACTION_FLAG_TEXT;
    }

    static void UpdateKeyboard(Binding* binding, KeyboardBinding* part, float dt)
    {
        if (!qeHID::GetKeyboardState(part->m_Keyboard, &part->m_State))
            return;
        for (uint32_t i = 0; i < part->m_Triggers.Size(); ++i)
        {
            const Trigger& trigger = part->m_Triggers[i];
            float v = qeHID::GetKey(&part->m_State, (uint32_t)KeyInputToHID(trigger.m_Input)) ? 1.0f : 0.0f;
            Action* action = binding->m_Actions.Get(trigger.m_ActionId);
            if (!action)
                continue;
            RaiseValue(action, v);
            UpdateAction(binding->m_Context, action, dt);
        }
        part->m_PreviousState = part->m_State;
    }

    static void UpdateText(Binding* binding, TextBinding* part)
    {
        qeHID::Context* hid = binding->m_Context->m_HidContext;
        if (!hid)
            return;
        if (qeHID::GetTextState(hid, &part->m_TextState))
        {
            const qeHID::TextState& text = part->m_TextState;
            for (uint32_t i = 0; i < part->m_Triggers.Size(); ++i)
            {
                const Trigger& trigger = part->m_Triggers[i];
                Action* action = trigger.m_Input == qeInputYDF::TEXT ? binding->m_Actions.Get(trigger.m_ActionId) : 0;
                if (action)
                    CopyText(action, text.m_Text, text.m_Size, text.m_Size > 0);
            }
        }
        if (qeHID::GetMarkedTextState(hid, &part->m_MarkedTextState))
        {
            const qeHID::MarkedTextState& marked = part->m_MarkedTextState;
            for (uint32_t i = 0; i < part->m_Triggers.Size(); ++i)
            {
                const Trigger& trigger = part->m_Triggers[i];
                Action* action = trigger.m_Input == qeInputYDF::MARKED_TEXT ? binding->m_Actions.Get(trigger.m_ActionId) : 0;
                if (action)
                    CopyText(action, marked.m_Text, marked.m_Size, marked.m_HasText || marked.m_Size > 0);
            }
        }
    }

    static void SetPosition(Action* action, const qeHID::MouseState& current, const qeHID::MouseState& previous)
    {
        action->m_X = (int16_t)current.m_X;
        action->m_Y = (int16_t)current.m_Y;
        action->m_DX = (int16_t)((int64_t)current.m_X - previous.m_X);
        action->m_DY = (int16_t)((int64_t)current.m_Y - previous.m_Y);
        action->m_Flags |= ACTION_FLAG_POSITION;
    }

    static float WheelStep(int32_t from, int32_t to)
    {
        // Any number of notches in one frame counts as one full step.
        int64_t d = (int64_t)to - from;
        return d <= 0 ? 0.0f : 1.0f;
    }

    static void UpdateMouse(Binding* binding, MouseBinding* part, float dt)
    {
        if (!qeHID::GetMouseState(part->m_Mouse, &part->m_State))
            return;
        const qeHID::MouseState& current = part->m_State;
        const qeHID::MouseState& previous = part->m_PreviousState;
        for (uint32_t i = 0; i < part->m_Triggers.Size(); ++i)
        {
            const Trigger& trigger = part->m_Triggers[i];
            float v;
            if (trigger.m_Input == qeInputYDF::MOUSE_WHEEL_UP)
                v = WheelStep(previous.m_Wheel, current.m_Wheel);
            else if (trigger.m_Input == qeInputYDF::MOUSE_WHEEL_DOWN)
                v = WheelStep(current.m_Wheel, previous.m_Wheel);
            else
                v = qeHID::GetMouseButton(&current, (uint32_t)MouseInputToHID(trigger.m_Input)) ? 1.0f : 0.0f;
            Action* action = binding->m_Actions.Get(trigger.m_ActionId);
            if (!action)
                continue;
            RaiseValue(action, v);
            SetPosition(action, current, previous);
            UpdateAction(binding->m_Context, action, dt);
        }
        Action* pointer = binding->m_Actions.Get(0);
        if (pointer)
            SetPosition(pointer, current, previous);
        part->m_PreviousState = part->m_State;
    }

    static void UpdateTouch(Binding* binding, TouchDeviceBinding* part, float dt)
    {
        if (!qeHID::GetTouchDeviceState(part->m_TouchDevice, &part->m_State))
            return;
        const qeHID::TouchDeviceState& state = part->m_State;
        // The HID layer keeps at most 16 touches per device.
        uint32_t n = state.m_TouchCount < MAX_ACTION_TOUCH_COUNT ? state.m_TouchCount : MAX_ACTION_TOUCH_COUNT;
        for (uint32_t i = 0; i < part->m_Triggers.Size(); ++i)
        {
            Action* action = binding->m_Actions.Get(part->m_Triggers[i].m_ActionId);
            if (!action)
                continue;
            action->m_Value = 0.0f;
            for (uint32_t j = 0; j < n; ++j)
            {
                const qeHID::Touch& touch = state.m_Touch[j];
                action->m_Touch[j] = touch;
                if (j == 0)
                {
                    action->m_X = touch.m_X;
                    action->m_Y = touch.m_Y;
                    action->m_DX = touch.m_DX;
                    action->m_DY = touch.m_DY;
                    action->m_Flags |= ACTION_FLAG_POSITION;
                }
                if (touch.m_Phase == qeHID::PHASE_BEGAN || touch.m_Phase == qeHID::PHASE_MOVED ||
                    touch.m_Phase == qeHID::PHASE_STATIONARY)
                    action->m_Value = 1.0f;
            }
            UpdateAction(binding->m_Context, action, dt);
            action->m_Count = (int16_t)n;
        }
        part->m_PreviousState = part->m_State;
    }

    static void UpdateAcceleration(Binding* binding, AccelerationBinding* part)
    {
        qeHID::Context* hid = binding->m_Context->m_HidContext;
        if (!hid || !qeHID::IsAccelerometerConnected(hid))
            return;
        qeHID::GetAccelerationState(hid, &part->m_State);
        Action* action = binding->m_Actions.Get(0);
        if (action)
        {
            action->m_AccX = part->m_State.m_X;
            action->m_AccY = part->m_State.m_Y;
            action->m_AccZ = part->m_State.m_Z;
            action->m_Flags |= ACTION_FLAG_ACCELERATION;
        }
        part->m_PreviousState = part->m_State;
    }

    void UpdateBinding(HBinding binding, float dt)
    {
        QE_PROFILE_SCOPE("qeInput::UpdateBinding");
        if (!binding)
            return;
        ResetActions(binding->m_Actions);
        if (binding->m_KeyboardBinding)
            UpdateKeyboard(binding, binding->m_KeyboardBinding, dt);
        if (binding->m_TextBinding)
            UpdateText(binding, binding->m_TextBinding);
        if (binding->m_MouseBinding)
            UpdateMouse(binding, binding->m_MouseBinding, dt);
        for (uint32_t i = 0; i < binding->m_GamepadBindings.Size(); ++i)
            UpdateGamepadBinding(binding, binding->m_GamepadBindings[i], dt);
        if (binding->m_TouchDeviceBinding)
            UpdateTouch(binding, binding->m_TouchDeviceBinding, dt);
        if (binding->m_AccelerationBinding)
            UpdateAcceleration(binding, binding->m_AccelerationBinding);
    }

    // ------------------------------------------------------------------
    // Active actions

    static bool IsIdle(uint64_t id, const Action& action)
    {
        const uint16_t reported = ACTION_FLAG_PRESSED | ACTION_FLAG_RELEASED | ACTION_FLAG_GAMEPAD_CONNECTED |
                                  ACTION_FLAG_GAMEPAD_DISCONNECTED | ACTION_FLAG_VALUE_CHANGED |
                                  ACTION_FLAG_GAMEPAD_PACKET | ACTION_FLAG_TEXT;
        if (action.m_Value != 0.0f || (action.m_Flags & reported) != 0 || action.m_Count > 0)
            return false;
        // The pointer action reports movement and accelerometer readings.
        return id != 0 || (action.m_DX == 0 && action.m_DY == 0 && !(action.m_Flags & ACTION_FLAG_ACCELERATION));
    }

    static void ForEachActiveIn(qeHashTable<uint64_t, Action>& actions, ActionCallback callback, void* user_data)
    {
        qeHashTable<uint64_t, Action>::Iterator it = actions.GetIterator();
        while (it.Next())
        {
            if (!IsIdle(it.GetKey(), it.GetValue()))
                callback(it.GetKey(), &it.GetValue(), user_data);
        }
    }

    void ForEachActive(HBinding binding, ActionCallback callback, void* user_data)
    {
        if (!binding || !callback)
            return;
        ForEachActiveIn(binding->m_Actions, callback, user_data);
        for (uint32_t i = 0; i < binding->m_GamepadBindings.Size(); ++i)
            ForEachActiveIn(binding->m_GamepadBindings[i]->m_Actions, callback, user_data);
    }

    // ------------------------------------------------------------------
    // Resource type "input_bindingc"

    static qeResource::Result LoadBindingMessage(const char* filename, const void* buffer, uint32_t size,
                                                 qeInputYDF::InputBinding** out)
    {
        qeYDF::Result result = qeYDF::LoadMessage(buffer, size, out);
        if (result != qeYDF::RESULT_OK)
        {
            qeLogError("Unable to load input binding '%s': %s", filename ? filename : "<unnamed>",
                       qeYDF::ResultToString(result));
            return qeResource::RESULT_FORMAT_ERROR;
        }
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResInputBindingCreate(const qeResource::CreateParams* params)
    {
        Context* context = (Context*)params->m_Context;
        if (!context)
        {
            qeLogError("The input binding type has no input context; '%s' is not loaded.", params->m_Filename);
            return qeResource::RESULT_INVAL;
        }
        qeInputYDF::InputBinding* ddf = 0;
        qeResource::Result result = LoadBindingMessage(params->m_Filename, params->m_Buffer, params->m_BufferSize, &ddf);
        if (result != qeResource::RESULT_OK)
            return result;
        Binding* binding = NewBinding(context);
        SetBinding(binding, ddf);
        qeYDF::FreeMessage(ddf);
        params->m_Resource->SetResource(binding);
        params->m_Resource->SetResourceSize(sizeof(Binding));
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResInputBindingDestroy(const qeResource::DestroyParams* params)
    {
        DeleteBinding((Binding*)params->m_Resource->GetResource());
        return qeResource::RESULT_OK;
    }

    qeResource::Result ResInputBindingRecreate(const qeResource::RecreateParams* params)
    {
        Binding* binding = (Binding*)params->m_Resource->GetResource();
        if (!params->m_Buffer && params->m_Message)
        {
            // A replacement already decoded as a binding record by the caller.
            SetBinding(binding, (const qeInputYDF::InputBinding*)params->m_Message);
            return qeResource::RESULT_OK;
        }
        qeInputYDF::InputBinding* ddf = 0;
        qeResource::Result result = LoadBindingMessage(params->m_Filename, params->m_Buffer, params->m_BufferSize, &ddf);
        if (result != qeResource::RESULT_OK)
            return result;
        SetBinding(binding, ddf);
        qeYDF::FreeMessage(ddf);
        return qeResource::RESULT_OK;
    }

    qeResource::Result RegisterResourceTypes(qeResource::HFactory factory, HContext context)
    {
        qeResource::Result result = qeResource::AddType(factory, "input_bindingc", context, 0, ResInputBindingCreate, 0,
                                                        ResInputBindingDestroy, ResInputBindingRecreate);
        if (result != qeResource::RESULT_OK)
            return result;
        return qeResource::AddType(factory, "gamepadsc", context, 0, ResGamepadMapCreate, 0, ResGamepadMapDestroy,
                                   ResGamepadMapRecreate);
    }
}
