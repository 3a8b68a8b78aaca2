// The joystick driver over the window layer: GLFW's joysticks 0 to 15, each
// present one owning a HID gamepad slot, its packet filled every frame from
// the joystick's axes, hats and buttons.
//
// Joysticks named as Xbox or XInput controllers ("kind 1") can deliver the
// standard layout of the automatic gamepad configuration: unless their slot
// is in legacy layout their buttons are reordered into it. Their real
// manufacturer and product strings are not available on this platform, so
// every joystick keeps the name and GUID that GLFW reports.
#include "../hid_private.h"

#include <string.h>

#include <qesdk/platform/window.h>
#include <qesdk/ylib/assert.h>
#include <qesdk/ylib/log.h>

namespace qeHID
{
    static const int32_t  MAX_JOYSTICK_COUNT = 16;
    // Buttons read from GLFW (hat buttons included) and the longest reordered list.
    static const uint32_t MAX_SOURCE_BUTTON_COUNT = 32;

    enum GLFWGamepadKind
    {
        GLFW_GAMEPAD_KIND_XINPUT  = 1,  // reorderable into the standard layout
        GLFW_GAMEPAD_KIND_GENERIC = 2,
    };

    struct GLFWGamepad
    {
        int32_t     m_Id;                               // joystick id, 0 to 15
        Gamepad*    m_Gamepad;                          // the slot it owns
        int32_t     m_Kind;                             // GLFWGamepadKind
        GamepadGUID m_GUID;                             // valid once resolved
        char        m_Name[MAX_GAMEPAD_NAME_LENGTH];    // valid once resolved
        uint8_t     m_Resolved;                         // the device-name lookup succeeded
    };

    struct GLFWGamepadDriver
    {
        GamepadDriver         m_BaseDriver;             // first: the HID layer hands this address back
        Context*              m_HidContext;
        qeArray<GLFWGamepad>  m_Devices;
    };

    static GLFWGamepadDriver* g_GLFWGamepadDriver = 0;

    // Joystick id -> the index handed to the window's joystick queries.
    static int32_t g_JoystickIndices[MAX_JOYSTICK_COUNT];
    static struct JoystickIndicesInit
    {
        JoystickIndicesInit()
        {
            for (int32_t i = 0; i < MAX_JOYSTICK_COUNT; ++i)
                g_JoystickIndices[i] = i;
        }
    } g_JoystickIndicesInit;

    static GLFWGamepadDriver* ToGLFW(GamepadDriver* driver)
    {
        return (GLFWGamepadDriver*) driver;
    }

    static void CopyName(char out[MAX_GAMEPAD_NAME_LENGTH], const char* name)
    {
        if (!name)
            name = "_";
        size_t length = strlen(name);
        if (length > MAX_GAMEPAD_NAME_LENGTH - 1)
            length = MAX_GAMEPAD_NAME_LENGTH - 1;
        memcpy(out, name, length);
        out[length] = '\0';
    }

    static int32_t KindOfName(const char* name)
    {
        if (strcmp(name, "Wireless Xbox Controller") == 0 || strcmp(name, "Xbox Controller") == 0 ||
            strstr(name, "XInput") != 0)
            return GLFW_GAMEPAD_KIND_XINPUT;
        return GLFW_GAMEPAD_KIND_GENERIC;
    }

    static GLFWGamepad* FindById(GLFWGamepadDriver* driver, int32_t id)
    {
        for (uint32_t i = 0; i < driver->m_Devices.Size(); ++i)
        {
            if (driver->m_Devices[i].m_Id == id)
                return &driver->m_Devices[i];
        }
        return 0;
    }

    static GLFWGamepad* FindBySlot(GLFWGamepadDriver* driver, Gamepad* gamepad)
    {
        for (uint32_t i = 0; i < driver->m_Devices.Size(); ++i)
        {
            if (driver->m_Devices[i].m_Gamepad == gamepad)
                return &driver->m_Devices[i];
        }
        return 0;
    }

    // The manufacturer/product lookup that refines a kind-1 joystick's name
    // and GUID needs the system's HID device-name library, which this
    // platform does not have: the lookup always fails and the joystick keeps
    // GLFW's name and GUID. A success would be stored once and reused.
    static bool Resolve(GLFWGamepadDriver* driver, GLFWGamepad* device)
    {
        if (device->m_Kind != GLFW_GAMEPAD_KIND_XINPUT)
            return false;
        return device->m_Resolved != 0;
    }

    // ------------------------------------------------------------------
    // Connection

    static Gamepad* ConnectJoystick(GLFWGamepadDriver* driver, int32_t id)
    {
        GLFWGamepad* existing = FindById(driver, id);
        if (existing)
            return existing->m_Gamepad;

        Context* context = driver->m_HidContext;
        Gamepad* gamepad = AllocateGamepad(context, &driver->m_BaseDriver);
        if (!gamepad)
            return 0;   // the HID layer logged it

        GLFWGamepad device;
        memset(&device, 0, sizeof(device));
        device.m_Id = id;
        device.m_Gamepad = gamepad;
        char name[MAX_GAMEPAD_NAME_LENGTH];
        CopyName(name, qePlatform::GetJoystickDeviceName(context->m_Window, g_JoystickIndices[id]));
        device.m_Kind = KindOfName(name);
        if (driver->m_Devices.Full())
            driver->m_Devices.OffsetCapacity(1);
        driver->m_Devices.Push(device);

        SetGamepadConnectivity(context, gamepad, true);
        return gamepad;
    }

    static void DisconnectJoystick(GLFWGamepadDriver* driver, int32_t id)
    {
        for (uint32_t i = 0; i < driver->m_Devices.Size(); ++i)
        {
            if (driver->m_Devices[i].m_Id != id)
                continue;
            Gamepad* gamepad = driver->m_Devices[i].m_Gamepad;
            SetGamepadConnectivity(driver->m_HidContext, gamepad, false);
            ReleaseGamepad(driver->m_HidContext, gamepad);
            driver->m_Devices.EraseSwap(i);
            return;
        }
    }

    // GLFW's joystick callback (inside PollEvents). A disconnection only marks
    // the slot disconnected: the record and the slot stay until the next
    // device scan finds the joystick gone, so a quick re-plug keeps its slot.
    static void OnGamepadEvent(void* user_data, int32_t id, qePlatform::GamepadEvent event)
    {
        GLFWGamepadDriver* driver = (GLFWGamepadDriver*) user_data;
        if (!driver || id < 0 || id >= MAX_JOYSTICK_COUNT)
            return;
        if (event == qePlatform::GAMEPAD_EVENT_CONNECTED)
        {
            Gamepad* gamepad = ConnectJoystick(driver, id);
            if (gamepad)
                SetGamepadConnectivity(driver->m_HidContext, gamepad, true);
        }
        else if (event == qePlatform::GAMEPAD_EVENT_DISCONNECTED)
        {
            GLFWGamepad* device = FindById(driver, id);
            if (device)
                SetGamepadConnectivity(driver->m_HidContext, device->m_Gamepad, false);
        }
    }

    // ------------------------------------------------------------------
    // Driver operations

    static bool GLFWInitialize(Context* context, GamepadDriver* driver)
    {
        if (!qePlatform::GetWindowStateParam(context->m_Window, qePlatform::WINDOW_STATE_OPENED))
            return false;
        qePlatform::SetGamepadEventCallback(context->m_Window, OnGamepadEvent, driver);
        return true;
    }

    static void GLFWFinalize(Context* context, GamepadDriver* driver)
    {
        GLFWGamepadDriver* glfw_driver = ToGLFW(driver);
        QE_ASSERT(g_GLFWGamepadDriver == glfw_driver);
        // The joystick callback is process-wide and outlives the driver: a
        // joystick event after this must not reach the freed record.
        qePlatform::SetGamepadEventCallback(context->m_Window, 0, 0);
        delete glfw_driver;
        g_GLFWGamepadDriver = 0;
    }

    static void GLFWDetectDevices(Context* context, GamepadDriver* driver)
    {
        GLFWGamepadDriver* glfw_driver = ToGLFW(driver);
        for (int32_t id = 0; id < MAX_JOYSTICK_COUNT; ++id)
        {
            if (qePlatform::GetDeviceState(context->m_Window, qePlatform::DEVICE_STATE_JOYSTICK_PRESENT, g_JoystickIndices[id]))
                ConnectJoystick(glfw_driver, id);
            else
                DisconnectJoystick(glfw_driver, id);
        }
    }

    // Reorders the buttons read from GLFW into the slot's layout; returns the
    // new button count. GLFW reports every hat also as four buttons (up,
    // right, down, left) after the regular ones.
    static uint32_t ReorderButtons(const GLFWGamepad* device, const Gamepad* gamepad, const uint8_t* hats, uint32_t hat_count,
                                   const uint8_t source[MAX_SOURCE_BUTTON_COUNT], uint32_t button_count,
                                   uint8_t out[MAX_SOURCE_BUTTON_COUNT])
    {
        bool xinput = device->m_Kind == GLFW_GAMEPAD_KIND_XINPUT;
        if (!gamepad->m_LegacyLayout)
        {
            if (!xinput)
            {
                memcpy(out, source, MAX_SOURCE_BUTTON_COUNT);
                return button_count;
            }
            static const uint8_t standard[] = { 0, 1, 2, 3, 6, 7, 8, 9, 4, 5 };
            for (uint32_t i = 0; i < sizeof(standard); ++i)
                out[i] = source[standard[i]];
            return 12;   // positions 10 and 11 stay released
        }

        // Legacy layout: each hat's up, down, left and right first. A device
        // that reports fewer buttons than its hats need (no hat buttons) gets
        // them from the hat bytes themselves.
        bool hat_buttons = button_count >= 4 * hat_count;
        uint32_t regular = hat_buttons ? button_count - 4 * hat_count : button_count;
        for (uint32_t h = 0; h < hat_count; ++h)
        {
            uint8_t up, right, down, left;
            if (hat_buttons)
            {
                const uint8_t* hat = source + regular + 4 * h;
                up = hat[0]; right = hat[1]; down = hat[2]; left = hat[3];
            }
            else
            {
                up    = (hats[h] & HAT_UP) != 0;
                right = (hats[h] & HAT_RIGHT) != 0;
                down  = (hats[h] & HAT_DOWN) != 0;
                left  = (hats[h] & HAT_LEFT) != 0;
            }
            out[4 * h + 0] = up;
            out[4 * h + 1] = down;
            out[4 * h + 2] = left;
            out[4 * h + 3] = right;
        }
        uint32_t base = 4 * hat_count;
        if (xinput)
        {
            static const uint8_t shoulders[] = { 7, 6, 8, 9, 4, 5 };
            for (uint32_t i = 0; i < sizeof(shoulders); ++i)
                out[base + i] = source[shoulders[i]];
            for (uint32_t i = 0; i < 4; ++i)
                out[base + 8 + i] = source[i];   // base + 6 and + 7 stay released
            return base + 12;
        }
        uint32_t count = base + regular;
        if (count > MAX_SOURCE_BUTTON_COUNT)
            count = MAX_SOURCE_BUTTON_COUNT;
        for (uint32_t i = base; i < count; ++i)
            out[i] = source[i - base];
        return count;
    }

    static void GLFWUpdate(Context* context, GamepadDriver* driver, Gamepad* gamepad)
    {
        GLFWGamepad* device = FindBySlot(ToGLFW(driver), gamepad);
        int32_t id = device ? device->m_Id : -1;
        QE_ASSERT(id != -1);
        int32_t index = g_JoystickIndices[id];
        qePlatform::HWindow window = context->m_Window;
        GamepadState& state = gamepad->m_State;

        uint32_t axis_count = qePlatform::GetJoystickAxes(window, index, state.m_Axis, MAX_GAMEPAD_AXIS_COUNT);
        uint32_t hat_count = qePlatform::GetJoystickHats(window, index, state.m_Hat, MAX_GAMEPAD_HAT_COUNT);
        uint8_t source[MAX_SOURCE_BUTTON_COUNT];
        memset(source, 0, sizeof(source));
        uint32_t button_count = qePlatform::GetJoystickButtons(window, index, source, MAX_SOURCE_BUTTON_COUNT);
        gamepad->m_AxisCount = (uint8_t) axis_count;
        gamepad->m_HatCount = (uint8_t) hat_count;

        uint8_t buttons[MAX_SOURCE_BUTTON_COUNT];
        memset(buttons, 0, sizeof(buttons));
        button_count = ReorderButtons(device, gamepad, state.m_Hat, hat_count, source, button_count, buttons);
        gamepad->m_ButtonCount = (uint8_t) button_count;

        if (device->m_Kind == GLFW_GAMEPAD_KIND_XINPUT && gamepad->m_LegacyLayout)
        {
            state.m_Axis[1] = -state.m_Axis[1];
            state.m_Axis[3] = -state.m_Axis[3];
        }
        for (uint32_t i = 0; i < button_count; ++i)
            SetGamepadButton(&state, i, buttons[i] != 0);
    }

    static void GLFWGetGamepadDeviceName(Context* context, GamepadDriver* driver, Gamepad* gamepad,
                                         char name[MAX_GAMEPAD_NAME_LENGTH])
    {
        GLFWGamepad* device = FindBySlot(ToGLFW(driver), gamepad);
        if (!device)
        {
            name[0] = '\0';
            return;
        }
        if (Resolve(ToGLFW(driver), device))
        {
            CopyName(name, device->m_Name);
            return;
        }
        CopyName(name, qePlatform::GetJoystickDeviceName(context->m_Window, g_JoystickIndices[device->m_Id]));
    }

    static bool GLFWGetGamepadGUID(Context* context, GamepadDriver* driver, Gamepad* gamepad, GamepadGUID* guid)
    {
        GLFWGamepad* device = FindBySlot(ToGLFW(driver), gamepad);
        if (!device)
            return false;
        if (Resolve(ToGLFW(driver), device))
        {
            *guid = device->m_GUID;
            return true;
        }
        const char* text = qePlatform::GetJoystickGUID(context->m_Window, g_JoystickIndices[device->m_Id]);
        return text && GamepadGUIDFromString(text, guid);
    }

    static uint32_t GLFWGetGamepadCapabilities(Context* context, GamepadDriver* driver, Gamepad* gamepad)
    {
        GLFWGamepad* device = FindBySlot(ToGLFW(driver), gamepad);
        if (!device || device->m_Kind != GLFW_GAMEPAD_KIND_XINPUT)
            return 0;
        Resolve(ToGLFW(driver), device);   // the standard layout does not depend on it
        return GAMEPAD_CAPABILITY_STANDARD_LAYOUT;
    }

    GamepadDriver* CreateGLFWGamepadDriver(Context* context)
    {
        QE_ASSERT(g_GLFWGamepadDriver == 0);
        GLFWGamepadDriver* driver = new GLFWGamepadDriver();
        memset(&driver->m_BaseDriver, 0, sizeof(driver->m_BaseDriver));
        driver->m_BaseDriver.m_Initialize             = GLFWInitialize;
        driver->m_BaseDriver.m_Finalize               = GLFWFinalize;
        driver->m_BaseDriver.m_Update                 = GLFWUpdate;
        driver->m_BaseDriver.m_DetectDevices          = GLFWDetectDevices;
        driver->m_BaseDriver.m_GetGamepadDeviceName   = GLFWGetGamepadDeviceName;
        driver->m_BaseDriver.m_GetGamepadGUID         = GLFWGetGamepadGUID;
        driver->m_BaseDriver.m_GetGamepadCapabilities = GLFWGetGamepadCapabilities;
        driver->m_BaseDriver.m_SetGamepadMapping      = 0;
        driver->m_HidContext = context;
        g_GLFWGamepadDriver = driver;
        return &driver->m_BaseDriver;
    }
}
