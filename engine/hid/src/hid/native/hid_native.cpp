// Filling the HID context from the platform window once per frame, and the
// sixteen gamepad slots that drivers claim, connect and release.
#include "../hid_private.h"

#include <ctype.h>
#include <string.h>

#include <qesdk/platform/window.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>

namespace qeHID
{
    // HID codes 32 to 344 are polled; higher codes have no window key.
    static const uint32_t POLLED_KEY_COUNT = 313;

    // ------------------------------------------------------------------
    // Key and button translation

    int32_t GetPlatformKey(uint32_t key_index)
    {
        // Window key numbers of HID codes 256 to 312 (GLFW 3 numbering).
        static const int32_t special_keys[] = {
            256,                                                      // 256 Escape
            290, 291, 292, 293, 294, 295, 296, 297, 298, 299, 300, 301, // 257-268 F1-F12
            265, 264, 263, 262,                                       // 269-272 up, down, left, right
            340, 344, 341, 345, 342, 346,                             // 273-278 shift, ctrl, alt (left, right)
            258, 257, 259, 260, 261,                                  // 279-283 tab, enter, backspace, insert, delete
            266, 267, 268, 269,                                       // 284-287 page up, page down, home, end
            320, 321, 322, 323, 324, 325, 326, 327, 328, 329,         // 288-297 keypad 0-9
            331, 332, 333, 334, 330, 336, 335,                        // 298-304 keypad / * - + . = enter
            282, 280, 281, 284,                                       // 305-308 num, caps, scroll lock, pause
            343, 347, 348,                                            // 309-311 super (left, right), menu
            -1,                                                       // 312 back
        };
        // Keeps the table in step with the HID codes: it is indexed by code minus KEY_ESC, so a
        // missing entry would shift every key after it.
        static_assert(sizeof(special_keys) / sizeof(special_keys[0]) == KEY_BACK - KEY_ESC + 1, "one window key per HID code");

        // Indices count from HID code 32. Index 33 is code 65 and returns 65 unchanged, index 225
        // is code 257 and returns 290 for F1, and index 281 is code 313, past the table, and
        // returns -1.
        uint32_t code = key_index + 32;
        if (code < 256)
            return (int32_t) code;   // printable keys share the window's numbers
        if (code <= KEY_BACK)
            return special_keys[code - KEY_ESC];
        return -1;
    }

    int32_t GetPlatformMouseButton(uint32_t button)
    {
        // Each button maps to the same number. Update asks for every index below
        // MAX_MOUSE_BUTTON_COUNT, so the table needs at least that many entries.
        static const int32_t translation_table[] = { 0, 1, 2, 3, 4, 5, 6, 7 };
        QE_ASSERT((int) button < (int) (sizeof(translation_table) / sizeof(translation_table[0])));
        return translation_table[button];
    }

    // ------------------------------------------------------------------
    // Window callbacks

    static void OnAddKeyboardChar(void* user_data, uint32_t code_point)
    {
        // The user data is the context that Init registered together with the callback.
        AddKeyboardChar((Context*) user_data, code_point);
    }

    static void OnSetMarkedText(void* user_data, char* text)
    {
        SetMarkedText((Context*) user_data, text);
    }

    // Has every installed driver scan its devices again, whatever the status says.
    static void OnDeviceChanged(void* user_data, int32_t status)
    {
        Context* context = (Context*) user_data;
        NativeContextUserData* native = context->m_NativeContextUserData;
        // Init registers this callback before it creates the driver list, and Final clears the
        // list, so an event can arrive while there is none.
        if (!native)
            return;
        for (uint32_t i = 0; i < native->m_GamepadDrivers.Size(); ++i)
        {
            GamepadDriver* driver = native->m_GamepadDrivers[i];
            driver->m_DetectDevices(context, driver);
        }
    }

    // ------------------------------------------------------------------
    // Lifecycle

    bool Init(Context* context)
    {
        if (!context)
            return false;
        if (!context->m_Window)
        {
            // Every callback and poll below goes through the window, so it must be set in the
            // context before Init.
            qeLogFatal("No window has been created.");
            return false;
        }
        qePlatform::SetAddKeyboardCharCallback(context->m_Window, OnAddKeyboardChar, context);
        qePlatform::SetSetMarkedTextCallback(context->m_Window, OnSetMarkedText, context);
        qePlatform::SetDeviceChangedCallback(context->m_Window, OnDeviceChanged, context);

        // A second Init without a Final in between would lose the first driver list.
        QE_ASSERT(context->m_NativeContextUserData == 0);
        // Must be cleared before the drivers are installed: installing scans for devices at once,
        // and joysticks already plugged in reach the connectivity callback only while this is 0.
        context->m_NativeStopped = 0;
        context->m_NativeContextUserData = new NativeContextUserData();
        // Init still succeeds when no gamepad driver could start; the other devices work without
        // one.
        InstallGamepadDrivers(context);
        return true;
    }

    void InstallGamepadDrivers(Context* context)
    {
        memset(context->m_Gamepads, 0, sizeof(context->m_Gamepads));
        // Zero is a valid position in the driver list, so a slot that was merely zeroed would
        // appear to belong to the first driver.
        for (uint32_t i = 0; i < MAX_GAMEPAD_COUNT; ++i)
            context->m_Gamepads[i].m_Driver = DRIVER_HANDLE_FREE;
        // A driver that cannot start (no open window) is logged and left
        // out; InstallGamepadDriver then frees nothing, so it is freed here.
        GamepadDriver* glfw_driver = CreateGLFWGamepadDriver(context);
        // InstallGamepadDriver returns nothing, so the list size tells the outcome: 0 before and 1
        // after means installed, 0 and 0 means the driver refused to start.
        uint32_t installed = context->m_NativeContextUserData->m_GamepadDrivers.Size();
        InstallGamepadDriver(context, glfw_driver, "GLFW");
        if (context->m_NativeContextUserData->m_GamepadDrivers.Size() == installed)
            glfw_driver->m_Finalize(context, glfw_driver);
    }

    // On success the list holds the driver until Final finalizes it. On failure the caller still
    // owns it and must free it.
    void InstallGamepadDriver(Context* context, GamepadDriver* driver, const char* name)
    {
        QE_ASSERT(context && context->m_NativeContextUserData);
        if (!driver->m_Initialize(context, driver))
        {
            qeLogError("Unable to initialize gamepad driver '%s'", name);
            return;
        }
        qeArray<GamepadDriver*>& drivers = context->m_NativeContextUserData->m_GamepadDrivers;
        if (drivers.Full())
            drivers.OffsetCapacity(1);
        // The push must come before the scan: a scan claims slots through AllocateGamepad, which
        // looks the driver up in this list and asserts that it is there.
        drivers.Push(driver);
        qeLogDebug("Installed gamepad driver '%s'", name);
        driver->m_DetectDevices(context, driver);
    }

    void Final(Context* context)
    {
        if (!context)
            return;
        // Set first, so that a connectivity change made during shutdown no longer calls the user's
        // callback.
        context->m_NativeStopped = 1;
        NativeContextUserData* native = context->m_NativeContextUserData;
        if (!native)
            return;
        for (uint32_t i = 0; i < native->m_GamepadDrivers.Size(); ++i)
        {
            GamepadDriver* driver = native->m_GamepadDrivers[i];
            // Finalize may free the driver, as the GLFW one does, so the pointers in the list must
            // not be used after this loop.
            driver->m_Finalize(context, driver);
        }
        delete native;
        // Slots keep their old driver positions, but with no list GetSlotDriver returns null and
        // Update skips the gamepads. A second Final stops at the check above.
        context->m_NativeContextUserData = 0;
    }

    // The result says whether the input state changed since the last call, not whether the update
    // worked. A null context gives false.
    bool Update(Context* context)
    {
        if (!context)
            return false;
        qePlatform::HWindow window = context->m_Window;
        // Comes first because it runs the window's callbacks, so joystick connections and typed
        // characters are handled before the devices are read below.
        qePlatform::PollEvents(window);

        // An ignored device is skipped, not cleared: its state stays as it was when last polled.
        // The same goes for the mouse, gamepads and touch below.
        if (!context->m_IgnoreKeyboard)
        {
            Keyboard& keyboard = context->m_Keyboards[0];
            keyboard.m_Connected = 1;
            for (uint32_t i = 0; i < POLLED_KEY_COUNT; ++i)
            {
                int32_t key = GetPlatformKey(i);
                // Keys without a window key come back as -1 and are always stored as released.
                bool down = key >= 0 && qePlatform::GetKey(window, key) != 0;
                // One bit per key, 32 to a word: index 33 is bit 1 of word 1.
                uint32_t mask = 1u << (i % 32);
                if (down)
                    keyboard.m_State.m_Keys[i / 32] |= mask;
                else
                    keyboard.m_State.m_Keys[i / 32] &= ~mask;
            }
        }

        if (!context->m_IgnoreMouse)
        {
            Mouse& mouse = context->m_Mice[0];
            mouse.m_Connected = 1;
            for (uint32_t b = 0; b < MAX_MOUSE_BUTTON_COUNT; ++b)
                SetMouseButton(&mouse.m_State, b, qePlatform::GetMouseButton(window, GetPlatformMouseButton(b)) != 0);
            int32_t wheel = qePlatform::GetMouseWheel(window);
            mouse.m_State.m_Wheel = context->m_FlipScrollDirection ? -wheel : wheel;
            qePlatform::GetMousePosition(window, &mouse.m_State.m_X, &mouse.m_State.m_Y);
        }

        if (!context->m_IgnoreGamepads && context->m_NativeContextUserData)
        {
            qeArray<GamepadDriver*>& drivers = context->m_NativeContextUserData->m_GamepadDrivers;
            for (uint32_t i = 0; i < MAX_GAMEPAD_COUNT; ++i)
            {
                Gamepad* gamepad = &context->m_Gamepads[i];
                // The test is on ownership, not on m_Connected, so a slot marked disconnected is
                // still updated until its driver releases it.
                if (gamepad->m_Driver == DRIVER_HANDLE_FREE)
                    continue;
                QE_ASSERT(gamepad->m_Driver < drivers.Size());
                GamepadDriver* driver = drivers[gamepad->m_Driver];
                driver->m_Update(context, driver, gamepad);
            }
        }

        if (!context->m_IgnoreTouchDevice)
        {
            qePlatform::TouchData touches[MAX_TOUCH_COUNT];
            memset(touches, 0, sizeof(touches));
            uint32_t count = qePlatform::GetTouchData(window, touches, MAX_TOUCH_COUNT);
            if (count > MAX_TOUCH_COUNT)
                count = MAX_TOUCH_COUNT;
            TouchDevice& device = context->m_TouchDevices[0];
            // Written even when it is zero, so touches left from an earlier frame no longer count.
            // Their entries are not cleared; only those below the count are current.
            device.m_State.m_TouchCount = count;
            if (count > 0)
            {
                device.m_Connected = 1;
                for (uint32_t i = 0; i < count; ++i)
                {
                    Touch& touch = device.m_State.m_Touch[i];
                    touch.m_TapCount = (int16_t) touches[i].m_TapCount;
                    touch.m_Phase    = touches[i].m_Phase;
                    touch.m_X        = (int16_t) touches[i].m_X;
                    touch.m_Y        = (int16_t) touches[i].m_Y;
                    touch.m_DX       = (int16_t) touches[i].m_DX;
                    touch.m_DY       = (int16_t) touches[i].m_DY;
                    touch.m_Id       = (int16_t) touches[i].m_Id;
                }
            }
            // Only device 0 is filled from the window, so the others report no touches.
            for (uint32_t d = 1; d < MAX_TOUCH_DEVICE_COUNT; ++d)
                context->m_TouchDevices[d].m_State.m_TouchCount = 0;
        }

        if (!context->m_IgnoreAcceleration)
        {
            // Cleared on every update, so a frame without a reading leaves the accelerometer
            // disconnected.
            context->m_AccelerometerConnected = 0;
            AccelerationState reading;
            if (qePlatform::GetAcceleration(window, &reading.m_X, &reading.m_Y, &reading.m_Z))
                SetAcceleration(context, reading.m_X, reading.m_Y, reading.m_Z);
        }

        // Taken after all devices are filled, and stored so that the next call compares against
        // this frame.
        uint64_t hash = HashState(context);
        bool changed = hash != context->m_LastStateHash;
        context->m_LastStateHash = hash;
        return changed;
    }

    // ------------------------------------------------------------------
    // Gamepad slots

    static uint32_t GetGamepadIndex(Context* context, Gamepad* gamepad)
    {
        // The slot number comes from pointer subtraction, so the pointer must lie in this
        // context's own array.
        QE_ASSERT(gamepad >= context->m_Gamepads && gamepad < context->m_Gamepads + MAX_GAMEPAD_COUNT);
        return (uint32_t) (gamepad - context->m_Gamepads);
    }

    // The driver owning a slot, or null for a free slot.
    static GamepadDriver* GetSlotDriver(Context* context, Gamepad* gamepad)
    {
        // Also null for a null gamepad and after Final, which is how the public queries below come
        // to return nothing instead of calling a freed driver.
        if (!gamepad || gamepad->m_Driver == DRIVER_HANDLE_FREE || !context->m_NativeContextUserData)
            return 0;
        NativeContextUserData* user_data = context->m_NativeContextUserData;
        QE_ASSERT(gamepad->m_Driver < user_data->m_GamepadDrivers.Size());
        return user_data->m_GamepadDrivers[gamepad->m_Driver];
    }

    // Claims the lowest free slot for a driver that is already in the list, or returns null when
    // all are taken. The slot is not yet connected; the driver reports that through
    // SetGamepadConnectivity.
    Gamepad* AllocateGamepad(Context* context, GamepadDriver* driver)
    {
        QE_ASSERT(context && context->m_NativeContextUserData);
        qeArray<GamepadDriver*>& drivers = context->m_NativeContextUserData->m_GamepadDrivers;
        for (uint32_t i = 0; i < MAX_GAMEPAD_COUNT; ++i)
        {
            if (context->m_Gamepads[i].m_Driver != DRIVER_HANDLE_FREE)
                continue;
            for (uint32_t d = 0; d < drivers.Size(); ++d)
            {
                if (drivers[d] == driver)
                    context->m_Gamepads[i].m_Driver = (uint8_t) d;
            }
            // Still free here means the driver was not found in the list.
            QE_ASSERT(context->m_Gamepads[i].m_Driver != DRIVER_HANDLE_FREE);
            // New slots start in legacy layout, which the GLFW driver reads to choose its button
            // order and axis signs.
            context->m_Gamepads[i].m_LegacyLayout = 1;
            return &context->m_Gamepads[i];
        }
        qeLogError("Unable to allocate a slot for a new gamepad, max capacity reached (%d).", (int) MAX_GAMEPAD_COUNT);
        return 0;
    }

    // Gives up ownership only. Report the disconnection first, as DisconnectJoystick does: the
    // device name in the warning can be looked up only while the slot has a driver.
    void ReleaseGamepad(Context* context, Gamepad* gamepad)
    {
        uint32_t gamepad_index = GetGamepadIndex(context, gamepad);
        QE_ASSERT(context->m_Gamepads[gamepad_index].m_Driver != DRIVER_HANDLE_FREE);
        context->m_Gamepads[gamepad_index].m_Driver = DRIVER_HANDLE_FREE;
    }

    void SetGamepadConnectivity(Context* context, Gamepad* gamepad, bool connected)
    {
        uint32_t index = GetGamepadIndex(context, gamepad);
        // Repeated reports of the same state stop here, so a driver may report a connection twice,
        // as OnGamepadEvent does after ConnectJoystick.
        if ((bool) gamepad->m_Connected == connected)
            return;
        if (!context->m_NativeStopped)
        {
            if (!context->m_GamepadConnectivityCallback)
            {
                // Without a callback the change is still recorded.
                qeLogWarning("There was no callback function set to handle the gamepad connection!");
            }
            else if (!context->m_GamepadConnectivityCallback(index, connected, context->m_GamepadConnectivityUserData))
            {
                char name[MAX_GAMEPAD_NAME_LENGTH];
                GetGamepadDeviceName(context, gamepad, name);
                qeLogWarning("The connection for '%s' was ignored by the callback function!", name);
                // A refused change leaves m_Connected as it was, so the next report of the same
                // state asks the callback again.
                return;
            }
        }
        MarkGamepadConnectivity(context, index, connected);
        gamepad->m_Connected = connected ? 1 : 0;
    }

    void GetGamepadDeviceName(Context* context, Gamepad* gamepad, char name[MAX_GAMEPAD_NAME_LENGTH])
    {
        if (!name)
            return;
        name[0] = '\0';
        GamepadDriver* driver = GetSlotDriver(context, gamepad);
        if (!driver)
            return;
        // Called without a null check, like m_GetGamepadGUID: each driver must supply both, while
        // capabilities and mapping are optional.
        driver->m_GetGamepadDeviceName(context, driver, gamepad, name);
        name[MAX_GAMEPAD_NAME_LENGTH - 1] = '\0';
        GamepadGUID guid;
        // A slot in standard layout with an empty name gets a generic one, provided the driver can
        // give a GUID. The GUID itself is not used.
        if (!gamepad->m_LegacyLayout && name[0] == '\0' && driver->m_GetGamepadGUID(context, driver, gamepad, &guid))
            strcpy(name, "Game Controller");

        // Strip white space at both ends, in place.
        size_t length = strlen(name);
        // For "  Pad " the length drops from 6 to 5, start becomes 2, and 4 bytes move to the
        // front: "Pad" and its terminator. A name of only spaces ends up empty here.
        while (length > 0 && isspace((unsigned char) name[length - 1]))
            name[--length] = '\0';
        size_t start = 0;
        while (start < length && isspace((unsigned char) name[start]))
            ++start;
        if (start > 0)
            memmove(name, name + start, length - start + 1);
    }

    bool GetGamepadGUID(Context* context, Gamepad* gamepad, GamepadGUID* guid)
    {
        GamepadDriver* driver = GetSlotDriver(context, gamepad);
        if (!driver || !guid)
            return false;
        return driver->m_GetGamepadGUID(context, driver, gamepad, guid);
    }

    uint32_t GetGamepadCapabilities(Context* context, Gamepad* gamepad)
    {
        GamepadDriver* driver = GetSlotDriver(context, gamepad);
        if (!driver || !driver->m_GetGamepadCapabilities)
            return 0;
        return driver->m_GetGamepadCapabilities(context, driver, gamepad);
    }

    void SetGamepadMapping(Context* context, Gamepad* gamepad, const char* mapping)
    {
        GamepadDriver* driver = GetSlotDriver(context, gamepad);
        // Does nothing for a driver without a mapping function, such as the GLFW one.
        if (driver && driver->m_SetGamepadMapping)
            driver->m_SetGamepadMapping(context, driver, gamepad, mapping);
    }

    bool GetGamepadUserId(Context* context, Gamepad* gamepad, uint32_t* out)
    {
        // Nothing is written to out, so callers must check the result before reading it.
        return false;
    }
}
